/*
 * Pins down how a deep link is read, from raw text to a known host and decoded form data.
 * parse_url is checked for the scheme, host and query it splits off, decode_form_data for the
 * names and values it makes of a query, and read_deep_link for the links it takes and the query it
 * keeps. The larger tables hold an input and its expected result in each row and stream the input
 * on failure, so a new case is one more row.
 */
#include "shell/deep_link_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
using namespace tavrine::shell;
using H = DeepLinkHost;

struct LinkCase {
  std::string url;
  std::optional<H> host;  // nothing: the link is skipped
};

TEST(DeepLinkUrl, OnlyOurSchemeAndTheFourHostsWrittenExactlyAreTaken) {
  const LinkCase cases[] = {
      {"tavrine://callback?nonce=n&token=t", H::Callback},
      {"TAVRINE://callback?x", H::Callback},
      {"TaVrInE://billing-success", H::BillingSuccess},
      {"tavrine://billing-updated", H::BillingUpdated},
      {"tavrine://billing-cancel", H::BillingCancel},
      {"tavrine://callback/?nonce=n", H::Callback},
      {"tavrine://callback/some/path#frag?nonce=n", H::Callback},
      {"tavrine://callback:8080?nonce=n", H::Callback},
      {"tavrine://callback:?nonce=n", H::Callback},
      {"tavrine://user:pw@callback?nonce=n", H::Callback},
      {"  tavrine://call\tback\n?nonce=n \x01", H::Callback},
      {"tavrine://Callback?nonce=n", std::nullopt},
      {"tavrine://CALLBACK", std::nullopt},
      {"tavrine://call%62ack", std::nullopt},
      {"tavrine://callback.?nonce=n", std::nullopt},
      {"tavrine://billing", std::nullopt},
      {"tavrine://", std::nullopt},
      {"tavrine:callback?nonce=n", std::nullopt},
      {"tavrine:/callback", std::nullopt},
      {"tavrine://callback:99999", std::nullopt},
      {"tavrine://callback:8o", std::nullopt},
      {"tavrine://@callback", H::Callback},
      {"tavrine://user@", std::nullopt},
      {"tavrine://:80", std::nullopt},
      {"tavrine://call back", std::nullopt},
      {"tavrine://call<back", std::nullopt},
      {"tavrine://[::1]:80", std::nullopt},
      {"tavrine://[::1", std::nullopt},
      {"tavrinex://callback", std::nullopt},
      {"https://callback", std::nullopt},
      {"callback", std::nullopt},
      {"://callback", std::nullopt},
      {"1tavrine://callback", std::nullopt},
      {"", std::nullopt},
      {"tavrine://caf\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto link = read_deep_link(c.url, "tavrine");
    EXPECT_EQ(link.has_value(), c.host.has_value()) << c.url;
    // Both sides must hold a value before they are read; a mismatch was already reported above,
    // and the loop goes on to the next row.
    if (link && c.host) {
      EXPECT_EQ(link->host, *c.host) << c.url;
    }
  }
}

TEST(DeepLinkUrl, PartsOfAUrlAsABrowserSeesThem) {
  // The scheme is lowered while the host keeps its capitals, without "u@" and ":0080". The query
  // runs from the first '?' to the '#', so a second '?' stays in "a=1?b" and the one in the
  // fragment starts nothing.
  auto url = parse_url("HTTP+X.-y://u@Host.Example:0080/p?a=1?b#c?d");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http+x.-y");
  EXPECT_EQ(url->host, "Host.Example");
  EXPECT_EQ(url->query, "a=1?b");

  // Bytes outside printable ASCII are percent-encoded one by one: the two bytes C3 A9 become
  // "%C3%A9".
  url = parse_url("tavrine://h\x7F\xC3\xA9/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "h%7F%C3%A9");

  // An empty host and no host differ: "//" with nothing after it gives "", while "tavrine:opaque"
  // below has no host at all yet still has a query.
  url = parse_url("tavrine:///path");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "");
  EXPECT_FALSE(url->query);

  url = parse_url("tavrine:opaque?q");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->host);
  EXPECT_EQ(url->query, "q");
}

struct QueryCase {
  std::string query;
  FormData expected;
};

// Pairs split at '&' and a name ends at its first '='; a repeated name keeps its last value.
// Broken escapes stay as text, so "%zz%4g%%41" gives "%zz%4g%A". Bytes that are not UTF-8 become
// one U+FFFD for each longest broken piece: "%E2%82", a cut-off character, gives one, but "%C0%AF"
// gives two because neither byte can start or continue anything.
TEST(DeepLinkUrl, TheQueryIsReadAsFormData) {
  const std::string fffd = "\xEF\xBF\xBD";
  const QueryCase cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2&a=3", {{"a", "3"}}},
      {"a=&b", {{"a", ""}, {"b", ""}}},
      {"=v", {{"", "v"}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"e=a+b%20c", {{"e", "a b c"}}},
      {"e=a%2Bb", {{"e", "a+b"}}},
      {"k%65y=%41%42%4a%4A", {{"key", "ABJJ"}}},
      {"e=caf%C3%A9", {{"e", "caf\xC3\xA9"}}},
      {"e=caf\xC3\xA9", {{"e", "caf\xC3\xA9"}}},
      {"e=%", {{"e", "%"}}},
      {"e=%4", {{"e", "%4"}}},
      {"e=%zz%4g%%41", {{"e", "%zz%4g%A"}}},
      {"e=100%", {{"e", "100%"}}},
      {"e=%FF", {{"e", fffd}}},
      {"e=%C3", {{"e", fffd}}},
      {"e=%C3(", {{"e", fffd + "("}}},
      {"e=%E2%82", {{"e", fffd}}},
      {"e=%E2%82%E2%82%AC", {{"e", fffd + "\xE2\x82\xAC"}}},
      {"e=%C0%AF", {{"e", fffd + fffd}}},
      {"e=%ED%A0%80", {{"e", fffd + fffd + fffd}}},
      {"e=%F4%90%80%80", {{"e", fffd + fffd + fffd + fffd}}},
      {"e=%F0%9F%98%80", {{"e", "\xF0\x9F\x98\x80"}}},
      {"e=%00x", {{"e", std::string("\0x", 2)}}},
      {"%FF=1", {{fffd, "1"}}},
      {"Nonce=a&nonce=b", {{"Nonce", "a"}, {"nonce", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_form_data(c.query), c.expected) << c.query;
}

TEST(DeepLinkUrl, OnlyTheCallbackKeepsItsQuery) {
  // The later nonce=m replaces n, and token=x after the '#' must not replace "a b".
  auto link = read_deep_link("tavrine://callback/?nonce=n&token=a+b&nonce=m#token=x", "tavrine");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->query, (FormData{{"nonce", "m"}, {"token", "a b"}}));

  link = read_deep_link("tavrine://callback", "tavrine");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->query.empty());

  // The link is still accepted; just its query is dropped.
  link = read_deep_link("tavrine://billing-success?token=t", "tavrine");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->query.empty());
}

TEST(DeepLinkUrl, HostsAreNamedAsInTheLink) {
  for (auto host : {H::Callback, H::BillingSuccess, H::BillingUpdated, H::BillingCancel}) {
    const auto link = read_deep_link("tavrine://" + std::string(to_string(host)), "tavrine");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->host, host);
  }
}

}  // namespace
