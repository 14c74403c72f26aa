/*
 * Checks which program path a restart uses and which arguments it passes on. The test for existing
 * files is handed in as a function, so no installed copy is needed.
 */
#include "shell/launcher.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrine::shell {
namespace {

TEST(Launcher, InstalledCopiesRestartThroughTheCurrentLink) {
  struct Case {
    const char* self;
    std::set<std::string> existing;
    const char* expected;
  };
  // A versioned copy moves to the "current" path beside it when that exists and otherwise keeps
  // its own; a build tree keeps its own path even with such a neighbour.
  const Case cases[] = {
      {"/opt/tavrine/0.7.10/bin/tavrine", {"/opt/tavrine/current/bin/tavrine"}, "/opt/tavrine/current/bin/tavrine"},
      {"/opt/tavrine/0.7.10/bin/tavrine", {}, "/opt/tavrine/0.7.10/bin/tavrine"},
      {"/work/build/src/tavrine", {"/work/current/bin/tavrine"}, "/work/build/src/tavrine"},
      {"/opt/tavrine/current/bin/tavrine", {"/opt/tavrine/current/bin/tavrine"}, "/opt/tavrine/current/bin/tavrine"},
      {"/home/u/.local/opt/tavrine/versions/0.7.10/bin/tavrine",
       {"/home/u/.local/opt/tavrine/current/bin/tavrine"},
       "/home/u/.local/opt/tavrine/current/bin/tavrine"},
      {"/home/u/.local/opt/tavrine/versions/0.7.10/bin/tavrine", {}, "/home/u/.local/opt/tavrine/versions/0.7.10/bin/tavrine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.self);
    auto got = choose_launcher(c.self, [&](const std::filesystem::path& p) { return c.existing.count(p.string()) > 0; });
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Launcher, RestartDropsHandledLinks) {
  // A link left among the arguments would be handled a second time after the restart.
  EXPECT_EQ(restart_args({"--flag", "tavrine://callback?nonce=1", "x"}, "tavrine"),
            (std::vector<std::string>{"--flag", "x"}));
}

}  // namespace
}  // namespace tavrine::shell
