/*
 * Checks the text in which one launch hands its links, or a plain request to reopen, to another.
 * Messages are encoded and decoded again, malformed or foreign text is refused, and links are
 * picked out of command-line arguments.
 */
#include "shell/instance_message.h"

#include <gtest/gtest.h>

namespace tavrine::shell {
namespace {

TEST(InstanceMessage, RoundTripsLinksAndReopen) {
  // The first message has no links, which is what reopen() reports; the others must come back with
  // escapes and capitals untouched.
  const InstanceMessage messages[] = {
      {},
      {{"tavrine://callback?nonce=n1&token=t%20x&email=a%40b.c&plan=pro"}},
      {{"tavrine://billing-success", "TAVRINE://billing-cancel"}},
  };
  for (const auto& m : messages) {
    auto text = encode_instance_message(m);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.back(), '\n');
    auto back = decode_instance_message(text, "tavrine");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->urls, m.urls);
    EXPECT_EQ(back->reopen(), m.urls.empty());
  }
}

TEST(InstanceMessage, RefusesAnythingElse) {
  // An empty list of links is refused rather than read as a reopen, and "tavrine-asset" is another
  // scheme although it begins with the same letters.
  const char* bad[] = {
      "",
      "reopen",
      R"(["reopen"])",
      R"({"kind":"quit"})",
      R"({"kind":"open-url"})",
      R"({"kind":"open-url","urls":[]})",
      R"({"kind":"open-url","urls":["https://evil.example/"]})",
      R"({"kind":"open-url","urls":["tavrine-asset://localhost/index.html"]})",
      R"({"kind":"open-url","urls":[42]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_instance_message(text, "tavrine").ok());
  }
  EXPECT_FALSE(decode_instance_message(std::string(kMaxInstanceMessage + 1, ' '), "tavrine").ok());
}

TEST(InstanceMessage, LinksAreTakenFromArgumentsInOrder) {
  const std::vector<std::string> args = {"--verbose", "tavrine://callback?nonce=1", "tavrine", "tavrine:",
                                         "Tavrine://billing-updated", "tavrine-asset://x", "/tmp/tavrine://x"};
  EXPECT_EQ(links_in_args(args, "tavrine"),
            (std::vector<std::string>{"tavrine://callback?nonce=1", "Tavrine://billing-updated"}));
}

}  // namespace
}  // namespace tavrine::shell
