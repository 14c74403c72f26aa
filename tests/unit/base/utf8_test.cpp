/*
 * Checks UTF-8 handling from two sides: is_valid judges a whole string, while next_scalar walks
 * through one and moves the caller's position forward on each call.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace std::string_literals;

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const struct {
    // A std::string, so that "\x00"s keeps its single NUL; a char pointer would read as empty.
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\x00"s, true},
      {"日本語 é ü", true},
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last scalar
      {"\xC0\x80", false},                 // overlong NUL
      {"\xE0\x80\xAF", false},             // overlong "/"
      {"\xED\xA0\x80", false},             // surrogate U+D800
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xE3\x81", false},                 // cut short
      {"abc\xFF", false},
      {"\x80", false},                     // lone continuation byte
      {"\xC3\xA9\xC3", false},             // valid, then cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(tavrine::utf8::is_valid(c.text), c.valid);
  }
}

TEST(Utf8, MalformedBytesAreSkippedOneAtATime) {
  // The literal is split because a hex escape swallows every hex digit after it, and "b" is one.
  const std::string text = "a\xE3\x81" "b\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  std::vector<std::optional<char32_t>> seen;
  while (pos < text.size()) seen.push_back(tavrine::utf8::next_scalar(text, pos));
  // E3 opens a three-byte sequence that "b" cuts short, so E3 and 81 each give nullopt and "b" is
  // still read.
  const std::vector<std::optional<char32_t>> expected = {U'a', std::nullopt, std::nullopt, U'b', U'\U0001F600'};
  EXPECT_EQ(seen, expected);
}

}  // namespace
