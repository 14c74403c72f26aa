/*
 * Feeds shortcut texts to parse_accelerator and compares the modifier mask and key name, or just
 * the refusal. Option and alt both yield kAlt, Shift+Control+A yields kShift | kControl with key
 * a, and a text without exactly one known key fails.
 */
#include "shell/accelerator.h"

#include <gtest/gtest.h>

namespace tavrine::shell {
namespace {

TEST(Accelerator, ParsesModifiersAndOneKey) {
  struct Case {
    const char* text;
    bool ok;
    unsigned modifiers;
    const char* key;
  };
  const Case cases[] = {
      {"Option+Space", true, kAlt, "space"},
      {"alt+space", true, kAlt, "space"},
      {"Shift+Control+A", true, kShift | kControl, "a"},
      {"CommandOrControl+F5", true, kControl, "f5"},
      {"Command+Esc", true, kSuper, "escape"},
      {"Space", true, 0, "space"},
      {"Option", false, 0, ""},
      {"Option+", false, 0, ""},
      {"+Space", false, 0, ""},
      {"Option+Space+A", false, 0, ""},
      {"Option+Hyper", false, 0, ""},
      {"F25", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto acc = parse_accelerator(c.text);
    ASSERT_EQ(acc.ok(), c.ok);
    // A refused row has no value to dereference, so its mask and key go uncompared.
    if (c.ok) {
      EXPECT_EQ(*acc, (Accelerator{c.modifiers, c.key}));
    }
  }
}

}  // namespace
}  // namespace tavrine::shell
