/*
 * Checks which path front_program names: "tavrine" when that file lies beside "tavrine-app",
 * otherwise the path it was given.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrine::paths {
namespace {

TEST(FrontProgram, TheFullProgramIsKnownByTheFrontBesideIt) {
  test::TempDir with_front, alone;
  // The two directories differ only in whether "tavrine" is present, which is what separates the
  // first case from the third.
  test::write_all(with_front / "tavrine", "");
  test::write_all(with_front / "tavrine-app", "");
  test::write_all(alone / "tavrine-app", "");
  struct Case {
    std::filesystem::path exe, expected;
  };
  const Case cases[] = {
      {with_front / "tavrine-app", with_front / "tavrine"},
      {with_front / "tavrine", with_front / "tavrine"},
      {alone / "tavrine-app", alone / "tavrine-app"},  // run on its own: nothing else to name
      {"/usr/bin/other", "/usr/bin/other"},
  };
  for (const auto& c : cases) EXPECT_EQ(front_program(c.exe), c.expected) << c.exe;
}

}  // namespace
}  // namespace tavrine::paths
