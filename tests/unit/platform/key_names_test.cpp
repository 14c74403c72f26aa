/*
 * Checks the table between key codes and key names in both directions, and the parser that turns a
 * text such as `fn+space` into a set of codes. Capture can name more keys than an activation key
 * may use, so some names go from code to text but not back. Names match exactly, case included,
 * and the parser drops what it does not know instead of failing.
 */
#include "platform/key_names.h"

#include <gtest/gtest.h>

#include <set>

#include "base/log.h"

namespace tavrine::platform::key_monitor {
namespace {

using log::Level;

TEST(KeyNames, EveryNamedCodeParsesBackExceptTheCaptureOnlyNames) {
  // These six names are produced for their codes but refused as input.
  const std::set<std::string> capture_only = {"section", "yen", "jis-underscore", "kp-comma", "eisu", "kana"};
  int named = 0, parsed = 0;
  // Of the 127 codes from 0 to 126, eight have no name, which leaves the 119 below; less the six
  // capture-only names, 113 parse back. Adding a key to the table means changing these totals.
  for (KeyCode code = 0; code <= 126; ++code) {
    auto name = keycode_to_key_name(code);
    if (!name) continue;
    ++named;
    SCOPED_TRACE(*name);
    auto back = key_name_to_keycode(*name);
    if (capture_only.count(*name)) {
      EXPECT_FALSE(back.has_value());
    } else {
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, code);
      ++parsed;
    }
  }
  EXPECT_EQ(named, 119);
  EXPECT_EQ(parsed, 113);
}

TEST(KeyNames, CodesWithoutNameLogOneDebugRecordEach) {
  // The first eight are the gaps inside the table, the rest lie outside it on both sides, down to
  // the smallest value the type holds.
  const KeyCode cases[] = {52, 66, 68, 70, 77, 108, 110, 112, 127, -1, INT64_MIN, 1000};
  for (KeyCode code : cases) {
    SCOPED_TRACE(code);
    // Renewed for each code, so the size check counts the records of one lookup.
    log::ScopedCapture cap;
    EXPECT_FALSE(keycode_to_key_name(code).has_value());
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].message, "Unknown keycode: " + std::to_string(code));
    EXPECT_EQ(records[0].target, "tavrine_lib::platform::key_monitor::linux");
  }
}

TEST(KeyNames, NameLookupIsExact) {
  // Several names may share a code, as `enter` and `return` do with 36, so name to code is not one
  // to one.
  const struct {
    const char* name;
    std::optional<KeyCode> code;
  } cases[] = {
      {"fn", 63},          {"right-option", 61}, {"return", 36},  {"delete", 51},  {"enter", 36},
      {"backspace", 51},   {"a", 0},             {"0", 29},       {"z", 6},        {"A", std::nullopt},
      {"Fn", std::nullopt}, {"SPACE", std::nullopt}, {" fn", std::nullopt}, {"-", std::nullopt},
      {"", std::nullopt},  {"left-alt", std::nullopt}, {"right-meta", std::nullopt}, {"f21", std::nullopt},
      {"kp-comma", std::nullopt}, {"f20", 90}, {"forward-delete", 117},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_name_to_keycode(c.name), c.code);
  }
}

TEST(KeyNames, ParseActivationKeys) {
  // The text is split at `+` and each part trimmed; empty parts and unknown names are skipped, and
  // the set merges duplicates. So `fn+yen` still works as {63}, and an empty result means that no
  // part was usable.
  const struct {
    const char* text;
    KeyCodeSet codes;
  } cases[] = {
      {"fn", {63}},
      {"  fn + space  ", {63, 49}},
      {"fn\t+\u3000space\u00a0", {63, 49}},  // Unicode blanks are trimmed too
      {"fn++space+", {63, 49}},
      {"enter+return", {36}},
      {"fn+fn", {63}},
      {"left-option+right-command", {58, 54}},
      {"fn+yen", {63}},
      {"yen+kana+eisu", {}},
      {"left-alt+right-alt", {}},
      {"A+Fn", {}},
      {"", {}},
      {"+", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_activation_keys(c.text), c.codes);
  }
}

}  // namespace
}  // namespace tavrine::platform::key_monitor
