/*
 * Writes small TOML documents and judges them by exact text or by parsing them again with toml++,
 * so the writer is checked against an independent reader. Values must come back unchanged in
 * content and in type, odd keys must stay single keys, and invalid UTF-8 must make the final
 * result an error. The UTF-8 check used for such decisions is also tested directly, at the edges
 * of what is well formed.
 */
#include "account/toml_writer.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>

namespace {
using tavrine::is_valid_utf8;
using tavrine::TomlWriter;

// A parse failure is reported together with the text and gives an empty table. Lookups in it yield
// null, so callers check the pointer before using it.
toml::table reparse(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "written TOML does not parse: " << e.description() << "\n" << text;
    return {};
  }
}

TEST(TomlWriter, KeepsTheGivenOrderAndSeparatesTables) {
  TomlWriter w;
  w.table("zeta");
  w.string("b", "1");
  w.string("a", "2");
  w.table("alpha");
  w.boolean("yes", true);
  // The largest unsigned 32-bit value, which a signed 32-bit integer could not hold.
  w.integer("n", 4294967295);
  // finish is called on an rvalue, so each document needs a writer of its own.
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok()) << text.error();
  // The blank line stands between tables only, not before the first or after the last.
  EXPECT_EQ(*text, "[zeta]\nb = \"1\"\na = \"2\"\n\n[alpha]\nyes = true\nn = 4294967295\n");
}

TEST(TomlWriter, StringsReadBackByteForByte) {
  // The text with a NUL is given its length of 12, because a plain literal would stop after "nul
  // ".
  const std::string cases[] = {
      "",
      "plain",
      "quote \" and backslash \\ and 'single'",
      "tab\tnewline\nreturn\rformfeed\fbackspace\b",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "USB Audio \xe2\x80\x94 Headset (\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e) \xf0\x9f\x8e\xa4",
      "\"\"\" triple",
      "trailing backslash \\",
      "C:\\path\\to",
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(testing::PrintToString(value));
    TomlWriter w;
    w.table("t");
    w.string("k", value);
    auto text = std::move(w).finish();
    ASSERT_TRUE(text.ok()) << text.error();
    auto doc = reparse(*text);
    // Null if the key is missing or holds another type, so a value written as something other than
    // a string fails here as well.
    const auto* got = doc["t"]["k"].as_string();
    ASSERT_NE(got, nullptr) << *text;
    EXPECT_EQ(got->get(), value);
  }
}

// A value such as 100.0 must not be written as 100, which TOML reads as an integer;
// as_floating_point would then return null. The largest and smallest positive doubles show whether
// enough digits are written.
TEST(TomlWriter, FloatsStayFloatsAndReadBackExactly) {
  const double cases[] = {100.0, 0.0, -0.0, 1.5, -312.25, 0.1, 1e20, 1e-7, 123456789.125,
                          std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double value : cases) {
    SCOPED_TRACE(value);
    TomlWriter w;
    w.table("t");
    w.floating("x", value);
    auto text = std::move(w).finish();
    ASSERT_TRUE(text.ok());
    auto doc = reparse(*text);
    const auto* got = doc["t"]["x"].as_floating_point();
    ASSERT_NE(got, nullptr) << "not written as a float: " << *text;
    EXPECT_EQ(got->get(), value);
    // Needed because -0.0 == 0.0, so the comparison above would accept a lost sign.
    EXPECT_EQ(std::signbit(got->get()), std::signbit(value));
  }
  // NaN is tested apart from the loop since it never compares equal, not even to itself.
  TomlWriter w;
  w.table("t");
  w.floating("x", std::numeric_limits<double>::quiet_NaN());
  auto doc = reparse(*std::move(w).finish());
  ASSERT_NE(doc["t"]["x"].as_floating_point(), nullptr);
  EXPECT_TRUE(std::isnan(doc["t"]["x"].as_floating_point()->get()));
}

// Unquoted, x.y would mean a key y inside a table x, and neither "a b" nor an empty key would be
// valid TOML.
TEST(TomlWriter, KeysThatAreNotBareAreQuoted) {
  TomlWriter w;
  w.table("a b");
  w.string("x.y", "1");
  w.string("", "2");
  auto doc = reparse(*std::move(w).finish());
  const auto* t = doc["a b"].as_table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->get("x.y")->value<std::string>(), "1");
  EXPECT_EQ(t->get("")->value<std::string>(), "2");
}

// Text that TOML cannot hold must never reach the disk: the whole file would stop parsing.
TEST(TomlWriter, RefusesInvalidUtf8) {
  TomlWriter w;
  w.table("t");
  w.string("ok", "fine");
  w.string("device", "bad \xff byte");
  // A good value after the bad one must not clear the error. The message has to name the key, so
  // that the faulty setting can be found.
  w.string("later", "fine");
  auto text = std::move(w).finish();
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().find("device"), std::string::npos);
}

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsEverythingElse) {
  struct Case {
    // A std::string carries its own length, so the case of a single NUL is one byte long and not
    // empty.
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9", true},                 // é
      {"\xe2\x80\x94", true},             // em dash
      {"\xf0\x9f\x8e\xa4", true},         // U+1F3A4
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {std::string("\0", 1), true},
      {"\x80", false},                    // lone continuation byte
      {"\xc3", false},                    // truncated
      {"\xe2\x80", false},                // truncated
      {"\xc0\xaf", false},                // overlong '/'
      {"\xe0\x80\xaf", false},            // overlong
      {"\xf0\x80\x80\xaf", false},        // overlong
      {"\xed\xa0\x80", false},            // surrogate U+D800
      {"\xf4\x90\x80\x80", false},        // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},    // five-byte form
      {"\xff", false},
      {"ok\xc3(", false},                 // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
