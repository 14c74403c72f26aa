/*
 * Checks the packed web assets from lookup to unpacked bytes, using a fixture set whose source
 * files are read from the source tree for comparison. A request path goes through resolve, which
 * tries fallbacks until an entry fits, and load then unpacks that entry and adds its MIME type.
 * The helpers for cleaning request paths and choosing types are tested apart from the store.
 */
#include "shell/asset_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tavrine::shell {
// Declared outside the unnamed namespace because a declaration inside it would have internal
// linkage and could not refer to a definition in another source file.
std::span<const AssetEntry> fixture_assets();

namespace {

std::string fixture_file(const std::string& rel) {
  std::ifstream in(std::string(TAVRINE_SOURCE_DIR) + "/tests/unit/shell/fixtures/assets/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AssetStore, PacksEveryVisibleFileSortedAndCompressed) {
  AssetStore store(fixture_assets());
  std::vector<std::string> paths;
  for (const auto& e : store.entries()) paths.emplace_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dashboard.html", "/docs/index.html", "/fonts/face.woff2",
                                             "/index.html", "/locales/en.json"}));
  for (const auto& e : store.entries()) {
    SCOPED_TRACE(std::string(e.path));
    auto bytes = decompress_asset(e);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, fixture_file(std::string(e.path.substr(1))));
  }
}

TEST(AssetStore, FallbackChainEndsWithThePillPage) {
  AssetStore store(fixture_assets());
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/locales/en.json", "/locales/en.json"},
      {"locales/en.json", "/locales/en.json"},
      {"/dashboard", "/dashboard.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/locales/zz.json", "/index.html"},  // a page that asks for JSON gets the pill and falls back
      {"/nothing/here", "/index.html"},
      {"/Index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const AssetEntry* e = store.resolve(c.request);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, c.served);
  }
  auto loaded = store.load("/locales/zz.json");
  ASSERT_TRUE(loaded.ok());
  // The type follows the file that is served, not the one requested: a .json request that falls
  // back to the pill page is labelled text/html.
  EXPECT_EQ(loaded->mime_type, "text/html");
  EXPECT_EQ(loaded->bytes, fixture_file("index.html"));
}

TEST(AssetStore, WithoutAPillPageUnknownPathsFail) {
  AssetStore empty;
  // Even the last fallback needs a stored entry, so a store without assets gives a null pointer
  // here and an error from load.
  EXPECT_EQ(empty.resolve("/index.html"), nullptr);
  EXPECT_FALSE(empty.load("/x").ok());
}

TEST(AssetStore, CorruptStreamIsAnErrorNotGarbage) {
  static const unsigned char junk[] = {0x1b, 0x02, 0x00, 0xf8, 0x00, 0x00, 0x00};
  const AssetEntry entries[] = {{"/index.html", junk, sizeof(junk), 100}};
  AssetStore store(entries);
  auto r = store.load("/");
  ASSERT_FALSE(r.ok());
  // The request was "/", yet the error names /index.html, the entry it resolved to.
  EXPECT_NE(r.error().find("corrupt asset /index.html"), std::string::npos);
}

TEST(AssetStore, RequestPathsAndTypes) {
  struct PathCase {
    const char* raw;
    const char* normalized;
  };
  const PathCase paths[] = {
      {"/locales/en.json?v=2", "/locales/en.json"}, {"/a%20b.html#top", "/a b.html"}, {"", "/"},
      {"/bad%zz", "/bad%zz"},                       {"/end%2", "/end%2"},
  };
  // The query and fragment are cut off and %20 becomes a space, while an invalid or cut-short
  // escape such as %zz or %2 stays as written.
  for (const auto& c : paths) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(normalize_request_path(c.raw), c.normalized);
  }
  struct TypeCase {
    const char* path;
    const char* type;
  };
  const TypeCase types[] = {
      {"/index.html", "text/html"},    {"/tailwind.css", "text/css"},   {"/lucide.js", "text/javascript"},
      {"/locales/de.json", "application/json"}, {"/fonts/inter-400.woff2", "font/woff2"},
      {"/icons/x.png", "image/png"},   {"/README", "application/octet-stream"},
  };
  // A path without an extension, such as /README, gets the generic binary type.
  for (const auto& c : types) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for(c.path), c.type);
  }
}

}  // namespace
}  // namespace tavrine::shell
