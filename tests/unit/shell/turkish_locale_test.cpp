// Protocol text compared without regard to case must not follow LC_CTYPE, which GTK adopts
// from the user: in a Turkish single-byte locale the C library lowers 'I' to a dotless i.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "shell/accelerator.h"
#include "shell/instance_message.h"

namespace tavrine::shell {
namespace {

class TurkishLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::setlocale(LC_CTYPE, nullptr);
    if (!std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9")) GTEST_SKIP() << "tr_TR.ISO-8859-9 is not generated here";
  }
  void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }
  std::string saved_;
};

TEST_F(TurkishLocale, CapitalIStillMatchesItsLowerCase) {
  EXPECT_TRUE(is_link_of("TAVRINE://auth-callback?x=1", "tavrine"));
  EXPECT_TRUE(is_link_of("Tavrine://open", "tavrine"));
  auto accel = parse_accelerator("CTRL+SHIFT+I");
  ASSERT_TRUE(accel.ok());
  EXPECT_EQ(accel->key, "i");
  EXPECT_EQ(accel->modifiers, kControl | kShift);
}

}  // namespace
}  // namespace tavrine::shell
