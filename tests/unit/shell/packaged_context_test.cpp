/*
 * Checks what assemble_context makes of the build's identity and a given table of assets: names,
 * version, updater address, scripts, access table and window icon. It also tries parse_semver on
 * good and bad version texts.
 */
#include "shell/packaged_context.h"

#include <gtest/gtest.h>

namespace tavrine::shell {
std::span<const AssetEntry> fixture_assets();

namespace {

TEST(PackagedContext, CarriesTheIdentityFromTheBuild) {
  const auto c = assemble_context(fixture_assets());
  EXPECT_EQ(c.identity.product_name, "tavrine");
  // The version is written out here and again as three numbers below, so both places change with
  // the build's version.
  EXPECT_EQ(c.identity.version, "0.7.10");
  EXPECT_EQ(c.identity.identifier, "com.brisel-inc.tavrine");
  EXPECT_EQ(c.identity.description, "Voice-to-Text Desktop Input Tool");
  EXPECT_EQ(c.version.major, 0u);
  EXPECT_EQ(c.version.minor, 7u);
  EXPECT_EQ(c.version.patch, 10u);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"tavrine"});
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  // The placeholders must still be unfilled at this point.
  EXPECT_NE(c.updater.endpoints[0].find("/update/{{target}}/{{current_version}}"), std::string::npos);
  EXPECT_NE(c.host_script.find("__HOST__"), std::string::npos);
  EXPECT_NE(c.relay_script.find("messageHandlers"), std::string::npos);
  // Compares addresses: the context points at the one shared table instead of holding a copy.
  EXPECT_EQ(c.access, &packaged_access_table());
  EXPECT_NE(c.assets.find("/index.html"), nullptr);
}

TEST(PackagedContext, DefaultWindowIconIsOpaqueRgba256) {
  const auto icon = assemble_context(fixture_assets()).default_window_icon;
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  // A pixel takes four bytes with alpha last, so pixel 1 has its alpha at byte 7.
  for (int i = 0; i < 256 * 256; ++i) ASSERT_EQ(icon.pixels[i * 4 + 3], 255) << "pixel " << i;
}

// Exactly three numbers without leading zeros are needed, and a hyphen must be followed by
// something: "01.2.3" and "1.2.3-" both fail.
TEST(PackagedContext, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"0.7.10", true}, {"1.0.0-rc.1+build.5", true}, {"10.20.30", true},
                        {"0.7", false},   {"0.7.10.1", false},          {"01.2.3", false},
                        {"1.2.x", false}, {"1.2.3-", false},            {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text).ok(), c.ok);
  }
}

}  // namespace
}  // namespace tavrine::shell
