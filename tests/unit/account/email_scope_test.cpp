#include "account/email_scope.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace std::string_literals;

TEST(EmailScope, KeepsLettersDigitsDotsAndHyphensAndReplacesEachOtherCharacter) {
  const struct {
    std::string email;
    std::string scope;
  } cases[] = {
      {"user@example.com", "user_example.com"},
      {"First.Last+tag@Mail-Host.DE", "First.Last_tag_Mail-Host.DE"},
      {"a_b@c", "a_b_c"},
      {"", ""},
      {"jörg@bücher.de", "j_rg_b_cher.de"},          // two bytes, one character, one "_"
      {"名前@例え.jp", "_____.jp"},
      {"🎤@x", "__x"},                               // four bytes, one "_"
      {"../../etc/passwd", ".._.._etc_passwd"},      // cannot climb out of the folder
      {"a b\tc\0d"s, "a_b_c_d"},
      {"x\xFF\xFEy", "x__y"},                        // each stray byte counts as one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.email));
    EXPECT_EQ(tavrine::email_scope(c.email), c.scope);
  }
}

}  // namespace
