/*
 * Checks the text, HTTP status and JSON helpers against exact expected output, without files or a
 * network. Much of the input is damaged on purpose: the decoder has to turn it into valid UTF-8,
 * the JSON reader has to refuse it, and the JSON writer has to produce output all the same. The
 * last tests go to extremes of depth and length.
 */
#include <gtest/gtest.h>

#include <string>

#include "account/http_status.h"
#include "account/json_util.h"
#include "account/text.h"
#include "base/utf8.h"

namespace {

using tavrine::text::decode_utf8_lossy;

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A valid but cut-off prefix is one subpart, so E3 81 gives one mark. After ED only 80 to 9F may
  // follow, so ED A0 80 fails at each byte and gives three; F4 90 80 80 gives four in the same
  // way. The literal "a\x80" "b" is split because the b would otherwise be read as a hex digit.
  const Case cases[] = {
      {"ascii", "plain text", "plain text"},
      {"valid multibyte", "h\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80", "h\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", "a" + R + "b"},
      {"truncated three-byte at end", "a\xE3\x81", "a" + R},
      {"truncated then ascii", "\xE3\x81z", R + "z"},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead bytes", "\xFE\xFF", R + R},
      {"embedded nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    // In this table decoding leaves the text unchanged exactly when it was valid, so the same rows
    // check the validator too.
    EXPECT_EQ(tavrine::utf8::is_valid(c.in), c.in == c.out);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  // Trimming stops at an invalid byte: the blanks between the two FF bytes stay.
  const Case cases[] = {
      {"  word \n", "word"},
      {"\xE3\x80\x80\xC2\xA0term\xE2\x80\x83", "term"},  // ideographic, no-break and em space
      {"a b", "a b"},
      {" \t\r\n", ""},
      {"\xE2\x80\x8Bzero width\xE2\x80\x8B", "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // not white space
      {"\xFF x \xFF", "\xFF x \xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tavrine::text::trim_white_space(c.in), c.out);
  }
}

TEST(StatusText, GivesCodeAndStandardPhraseOrTheUnknownMarker) {
  EXPECT_EQ(tavrine::http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(tavrine::http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(tavrine::http::status_text(403), "403 Forbidden");
  EXPECT_EQ(tavrine::http::status_text(599), "599 <unknown status code>");
}

TEST(JsonObject, ListsRepeatedTopLevelKeysAndRefusesNonObjects) {
  struct Case {
    const char* text;
    bool ok;
    // Keys in the order in which their repeat is met, not their first use: a, b, b, a gives b,
    // then a.
    std::vector<std::string> duplicates;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", true, {}},
      {R"({"a":1,"a":2})", true, {"a"}},
      {R"({"x":{"a":1,"a":2},"y":[{"a":1,"a":1}]})", true, {}},  // nested objects are their own business
      {R"({"a":1,"b":{"c":1},"b":3,"a":4})", true, {"b", "a"}},
      {R"([1,2])", false, {}},
      {R"("text")", false, {}},
      {R"({"a":1} trailing)", false, {}},
      {"", false, {}},
      {"{\"a\":\"\xFF\"}", false, {}},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = tavrine::json::parse_object(c.text);
    ASSERT_EQ(doc.ok(), c.ok);
    if (doc.ok()) EXPECT_EQ(doc->duplicate_keys, c.duplicates);
    else EXPECT_FALSE(doc.error().empty());
  }
}

TEST(JsonDump, KeepsKeyOrderAndSurvivesInvalidUtf8) {
  tavrine::json::OrderedJson j;
  j["z"] = 1;
  j["a"] = std::string("bad \xFF byte");
  // Keys come out in insertion order, z before a, and the stray byte becomes U+FFFD instead of
  // making the dump fail.
  EXPECT_EQ(tavrine::json::dump(j), "{\"z\":1,\"a\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace

namespace {

TEST(JsonParse, RefusesDocumentsNestedTooDeeplyToWriteOrFreeSafely) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(tavrine::json::parse(nested(100)).ok());
  // Recursion through 100000 levels could exhaust the stack, so the depth has to come back as an
  // ordinary error.
  auto deep = tavrine::json::parse(nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("nested"), std::string::npos);
  // parse_object is a second way in, so the limit must hold there too.
  EXPECT_FALSE(tavrine::json::parse_object("{\"a\":" + nested(100000) + "}").ok());
}

// A list of a million empty objects (3 MB, well within an answer's limit) hung the reader,
// which went over the list again after each member.
TEST(JsonParse, ReadsALongListOfObjectsInOnePass) {
  constexpr std::size_t kCount = 1'000'000;
  std::string list = "[";
  for (std::size_t i = 0; i < kCount; ++i) list += i ? ",{}" : "{}";
  list += "]";
  auto parsed = tavrine::json::parse(list);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->size(), kCount);
  auto doc = tavrine::json::parse_object("{\"entries\":" + list + "}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->object["entries"].size(), kCount);
}

}  // namespace
