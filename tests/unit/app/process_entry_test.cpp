#include "app/process_entry.h"

#include <gtest/gtest.h>

namespace tavrine::app {
namespace {

TEST(ProcessEntry, OnlyAnExactFirstArgumentSelectsTheTestMode) {
  const struct {
    std::vector<std::string> args;
    bool test_inject;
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

}  // namespace
}  // namespace tavrine::app
