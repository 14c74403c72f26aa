/*
 * Checks the single-string form in which an error code travels with its arguments: the prefix
 * `err:`, the code, then one `|` before each argument. Since `|` is the only separator, a pipe
 * inside an argument is turned into `/`, and the tests pin both the building of such strings and a
 * plain split that takes them apart again. `wrap_failure` sits on top of the same format: a text
 * that already starts with the prefix goes through untouched, and other text becomes the one
 * argument of a given fallback code.
 */
#include "i18n/error_codes.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine::i18n {
namespace {

// The views and the initializer list own nothing, so the table has to live in the same scope as
// the loop that reads it.
struct ErrCase {
  const char* name;
  std::string_view code;
  std::initializer_list<std::string_view> args;
  std::string_view expected;
};

TEST(ErrWithArgs, BuildsTextsThePagesCanSplit) {
  // The NUL case passes explicit lengths because a view built from a plain literal would stop at
  // the first NUL. The expected length 10 is six bytes for `err:k|` plus four for the argument.
  const ErrCase cases[] = {
      {"no arguments", "error.network", {}, "err:error.network"},
      {"one argument", "error.server_error", {"401"}, "err:error.server_error|401"},
      {"pipes in an argument become slashes", "error.paste_failed", {"one|two|three"},
       "err:error.paste_failed|one/two/three"},
      {"an empty argument still adds its separator", "error.server_error", {"word", ""},
       "err:error.server_error|word|"},
      {"only empty arguments", "error.server_error", {"", ""}, "err:error.server_error||"},
      {"the code is never rewritten", "odd|code", {"a|b"}, "err:odd|code|a/b"},
      {"nothing else is escaped", "error.recording_failed", {"\"quoted\" {0} \\ /x\n\xe2\x80\x94"},
       "err:error.recording_failed|\"quoted\" {0} \\ /x\n\xe2\x80\x94"},
      {"an argument that itself looks like a code", "error.paste_failed", {"err:error.network|x"},
       "err:error.paste_failed|err:error.network/x"},
      {"arguments keep their order", "k", {"1", "2", "3"}, "err:k|1|2|3"},
      {"embedded NUL bytes pass through", "k", {std::string_view("a\0|b", 4)},
       std::string_view("err:k|a\0/b", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err_with_args(c.code, c.args), c.expected);
  }
}

TEST(ErrWithArgs, SplittingAfterThePrefixGivesKeyThenArguments) {
  // Builds `err:error.paste_failed|a/b||c`. The pieces below are views into this string, so it
  // must outlive them.
  const std::string text = err_with_args("error.paste_failed", {"a|b", "", "c"});
  std::string_view rest = std::string_view(text).substr(kErrPrefix.size());
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t bar = rest.find('|');
    // With no bar left, `bar` is npos and `substr` takes the whole rest, so the last piece is
    // stored before the loop ends, even if it is empty.
    pieces.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"error.paste_failed", "a/b", "", "c"}));
}

TEST(WrapFailure, PassesCodesOnAndWrapsEverythingElse) {
  struct Case {
    const char* name;
    std::string_view failure;
    std::string_view expected;
  };
  // Cases that look almost like a code (`ERR:x`, a leading blank, `err` without the colon) are
  // wrapped, while the bare prefix is not.
  const Case cases[] = {
      {"a code passes unchanged", "err:error.mic_unavailable", "err:error.mic_unavailable"},
      {"a code with arguments passes unchanged, pipes and all",
       "err:error.unsupported_audio_format|I32", "err:error.unsupported_audio_format|I32"},
      {"the bare prefix counts as a code", "err:", "err:"},
      {"plain text becomes the argument", "Recorder thread dead",
       "err:error.recording_failed|Recorder thread dead"},
      {"the prefix test is case-sensitive", "ERR:x", "err:error.recording_failed|ERR:x"},
      {"the prefix must start the text", " err:x", "err:error.recording_failed| err:x"},
      {"a shorter text is never a code", "err", "err:error.recording_failed|err"},
      {"pipes in wrapped text become slashes", "a|b", "err:error.recording_failed|a/b"},
      {"empty text", "", "err:error.recording_failed|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_failure("error.recording_failed", c.failure), c.expected);
  }
}

}  // namespace
}  // namespace tavrine::i18n
