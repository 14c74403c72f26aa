/*
 * Checks when an offered version counts as newer than the running one.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace tavrine::update {
namespace {

// Numbers compare as numbers, so rc.2 comes before rc.10 and 0.7.9 before 0.7.10. A pre-release
// ranks below its release, and build data after '+' changes nothing. An offer that is not a valid
// version, such as "0.8" or "v0.8.0", is never newer.
TEST(Version, NewerFollowsSemanticVersionPrecedence) {
  const struct {
    const char* offered;
    const char* running;
    bool newer;
  } rows[] = {
      {"0.7.11", "0.7.10", true},   {"0.7.10", "0.7.10", false},      {"0.7.9", "0.7.10", false},
      {"0.10.0", "0.9.9", true},    {"1.0.0", "0.99.99", true},       {"0.7.11-rc.1", "0.7.10", true},
      {"0.7.10-rc.1", "0.7.10", false}, {"0.7.10", "0.7.10-rc.1", true}, {"0.7.10-rc.2", "0.7.10-rc.10", false},
      {"0.7.10-rc.a", "0.7.10-rc.1", true}, {"0.7.11+build.5", "0.7.10", true}, {"0.7.10+build.5", "0.7.10", false},
      {"0.8", "0.7.10", false},     {"v0.8.0", "0.7.10", false},      {"00.8.0", "0.7.10", false},
      {"0.8.0-", "0.7.10", false},  {"0.8.0-rc..1", "0.7.10", false}, {"0.8.0-01", "0.7.10", false},
      {"", "0.7.10", false},        {"99999999999999999999.0.0", "0.7.10", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.offered) + " vs " + row.running);
    EXPECT_EQ(is_newer(row.offered, row.running), row.newer);
  }
}

}  // namespace
}  // namespace tavrine::update
