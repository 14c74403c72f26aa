#include "platform/linux/x11_keymap.h"

#include <gtest/gtest.h>

#include "platform/key_names.h"

namespace tavrine::platform::linux_x11 {
namespace {

using key_monitor::TapEventType;

// X keycodes of a standard evdev keyboard and the key names they must produce.
TEST(X11Keymap, KeysArrangedByPosition) {
  const struct {
    int x;
    const char* name;
  } cases[] = {
      {9, "escape"},  {10, "1"},          {19, "0"},          {24, "q"},           {38, "a"},
      {52, "z"},      {55, "v"},          {65, "space"},      {36, "enter"},       {22, "backspace"},
      {23, "tab"},    {49, "grave"},      {37, "left-control"}, {105, "right-control"},
      {50, "left-shift"}, {62, "right-shift"}, {64, "left-option"}, {108, "right-option"},
      {133, "left-command"}, {134, "right-command"}, {66, "capslock"}, {151, "fn"},
      {67, "f1"},     {96, "f12"},        {191, "f13"},       {198, "f20"},        {111, "up"},
      {119, "forward-delete"}, {90, "kp0"}, {104, "kp-enter"}, {94, "section"},   {132, "yen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    auto code = mac_keycode_from_x11(c.x);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(key_monitor::keycode_to_key_name(*code), c.name);
  }
}

TEST(X11Keymap, EveryMappedKeyHasANameAndKeysWithoutOneAreIgnored) {
  for (int x = 0; x < 256; ++x) {
    if (auto code = mac_keycode_from_x11(x)) {
      SCOPED_TRACE(x);
      EXPECT_TRUE(key_monitor::keycode_to_key_name(*code).has_value());
    }
  }
  // Print screen, scroll lock, pause and menu have no place in the table.
  for (int x : {107, 78, 127, 135, 0, 255}) EXPECT_FALSE(mac_keycode_from_x11(x).has_value()) << x;
  EXPECT_EQ(x11_keycode_from_mac(9), 55);  // the V position, used by the paste
}

TEST(RawKeyTranslator, ModifiersBecomeFlagChangesWithTheirOwnBit) {
  RawKeyTranslator t;
  const struct {
    int x;
    bool press;
    std::optional<TapEventType> type;
    key_monitor::KeyCode code;
    std::uint64_t flags;
  } steps[] = {
      {50, true, TapEventType::FlagsChanged, 56, 0x02},           // left shift down
      {62, true, TapEventType::FlagsChanged, 60, 0x06},           // right shift too
      {38, true, TapEventType::KeyDown, 0, 0x06},                 // a, with both shifts held
      {50, false, TapEventType::FlagsChanged, 56, 0x04},          // only the left one goes
      {38, false, TapEventType::KeyUp, 0, 0x04},
      {66, true, TapEventType::FlagsChanged, 57, 0x10004},        // caps lock on
      {66, false, std::nullopt, 0, 0x10004},                      // release: the lock stays
      {66, true, TapEventType::FlagsChanged, 57, 0x04},           // second press: off
      {151, true, TapEventType::FlagsChanged, 63, 0x800004},      // fn
      {151, false, TapEventType::FlagsChanged, 63, 0x04},
      {107, true, std::nullopt, 0, 0x04},                         // unknown key
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.x << (s.press ? " down" : " up"));
    auto ev = t.translate(s.x, s.press);
    ASSERT_EQ(ev.has_value(), s.type.has_value());
    if (ev) {
      EXPECT_EQ(ev->type, *s.type);
      EXPECT_EQ(ev->keycode, s.code);
      EXPECT_EQ(ev->flags, s.flags);
    }
    EXPECT_EQ(t.flags(), s.flags);
  }
}

TEST(RawKeyTranslator, CapsLockAlreadyOnAtStartIsTurnedOffByThePress) {
  RawKeyTranslator t(true);
  auto ev = t.translate(66, true);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->flags & 0x10000, 0u);
}

}  // namespace
}  // namespace tavrine::platform::linux_x11
