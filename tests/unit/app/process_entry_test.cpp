/*
 * Checks how the argument list, program name included, is turned into a start mode, and the text
 * of the version line. Both flags count only as the exact argument right after the program name.
 */
#include "app/process_entry.h"

#include <gtest/gtest.h>

namespace tavrine::app {
namespace {

TEST(ProcessEntry, OnlyAnExactFirstArgumentSelectsTheTestMode) {
  const struct {
    std::vector<std::string> args;
    bool test_inject;
    // The argument after the flag, or the built-in text if there is none. An empty argument is
    // still an argument and stays empty; further ones are ignored, and an empty list must be
    // accepted too.
    std::string text;
  } cases[] = {
      {{"tavrine", "--test-inject"}, true, "テスト入力です"},
      {{"tavrine", "--test-inject", "hello"}, true, "hello"},
      {{"tavrine", "--test-inject", "a", "b"}, true, "a"},
      {{"tavrine", "--test-inject", ""}, true, ""},
      {{"tavrine"}, false, ""},
      {{"tavrine", "--TEST-INJECT"}, false, ""},
      {{"tavrine", "--test-inject=hello"}, false, ""},
      {{"tavrine", "x", "--test-inject"}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto mode = parse_command_line(c.args);
    EXPECT_EQ(mode.test_inject, c.test_inject);
    EXPECT_EQ(mode.text, c.text);
  }
}

TEST(ProcessEntry, VersionOnlyAsTheFirstArgument) {
  const struct {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{"tavrine", "--version"}, true},
      {{"tavrine", "--version", "x"}, true},
      {{"tavrine", "x", "--version"}, false},
      {{"tavrine", "--test-inject", "--version"}, false},
      {{"tavrine", "-v"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parse_command_line(c.args).version, c.version);
  }
  EXPECT_EQ(version_line(), "tavrine 0.7.10");
}

}  // namespace
}  // namespace tavrine::app
