#include "platform/linux/x11_keymap.h"

#include <array>
#include <utility>

namespace tavrine::platform::linux_x11 {
namespace {

using key_monitor::KeyCode;

struct Pair {
  int x;
  KeyCode mac;
};

// X keycode (evdev + 8) -> Apple virtual key code at the same position.
constexpr Pair kTable[] = {
    {9, 53},                                                               // escape
    {10, 18}, {11, 19}, {12, 20}, {13, 21}, {14, 23}, {15, 22}, {16, 26},  // 1..7
    {17, 28}, {18, 25}, {19, 29},                                          // 8, 9, 0
    {20, 27}, {21, 24}, {22, 51}, {23, 48},                                // minus equal backspace tab
    {24, 12}, {25, 13}, {26, 14}, {27, 15}, {28, 17}, {29, 16}, {30, 32},  // q w e r t y u
    {31, 34}, {32, 31}, {33, 35}, {34, 33}, {35, 30}, {36, 36},            // i o p [ ] enter
    {37, 59},                                                              // left control
    {38, 0},  {39, 1},  {40, 2},  {41, 3},  {42, 5},  {43, 4},  {44, 38},  // a s d f g h j
    {45, 40}, {46, 37}, {47, 41}, {48, 39}, {49, 50},                      // k l ; ' `
    {50, 56}, {51, 42},                                                    // left shift, backslash
    {52, 6},  {53, 7},  {54, 8},  {55, 9},  {56, 11}, {57, 45}, {58, 46},  // z x c v b n m
    {59, 43}, {60, 47}, {61, 44}, {62, 60},                                // , . / right shift
    {63, 67}, {64, 58}, {65, 49}, {66, 57},                                // kp* left alt space caps
    {67, 122}, {68, 120}, {69, 99}, {70, 118}, {71, 96},                   // f1..f5
    {72, 97}, {73, 98}, {74, 100}, {75, 101}, {76, 109},                   // f6..f10
    {77, 71},                                                              // num lock = keypad clear
    {79, 89}, {80, 91}, {81, 92}, {82, 78}, {83, 86}, {84, 87}, {85, 88},  // kp7 kp8 kp9 kp- kp4..6
    {86, 69}, {87, 83}, {88, 84}, {89, 85}, {90, 82}, {91, 65},            // kp+ kp1..3 kp0 kp.
    {94, 10},                                                              // ISO key left of z
    {95, 103}, {96, 111},                                                  // f11 f12
    {97, 94},                                                              // JIS ro
    {100, 104}, {102, 102},                                                // henkan, muhenkan
    {103, 95},                                                             // JIS keypad comma
    {104, 76}, {105, 62}, {106, 75},                                       // kp enter, right ctrl, kp/
    {108, 61},                                                             // right alt
    {110, 115}, {111, 126}, {112, 116}, {113, 123}, {114, 124},            // home up pgup left right
    {115, 119}, {116, 125}, {117, 121}, {118, 114}, {119, 117},            // end down pgdn ins del
    {121, 74}, {122, 73}, {123, 72},                                       // mute vol- vol+
    {125, 81},                                                             // kp=
    {129, 95},                                                             // keypad comma
    {130, 104}, {131, 102},                                                // hangul, hanja
    {132, 93},                                                             // yen
    {133, 55}, {134, 54},                                                  // left, right super
    {146, 114},                                                            // help
    {151, 63},                                                             // wake-up key many laptops send for Fn
    {191, 105}, {192, 107}, {193, 113}, {194, 106},                        // f13..f16
    {195, 64}, {196, 79}, {197, 80}, {198, 90},                            // f17..f20
};

}  // namespace

std::optional<KeyCode> mac_keycode_from_x11(int x_keycode) {
  for (const auto& p : kTable) {
    if (p.x == x_keycode) return p.mac;
  }
  return std::nullopt;
}

std::optional<int> x11_keycode_from_mac(KeyCode code) {
  for (const auto& p : kTable) {
    if (p.mac == code) return p.x;
  }
  return std::nullopt;
}

RawKeyTranslator::RawKeyTranslator(bool caps_lock_on) {
  if (caps_lock_on) flags_ |= key_monitor::modifier_flag(57);
}

std::optional<key_monitor::TapEvent> RawKeyTranslator::translate(int x_keycode, bool press) {
  using key_monitor::TapEventType;
  auto code = mac_keycode_from_x11(x_keycode);
  if (!code) return std::nullopt;
  if (!key_monitor::is_modifier(*code)) {
    return key_monitor::TapEvent{press ? TapEventType::KeyDown : TapEventType::KeyUp, *code, flags_};
  }
  std::uint64_t bit = key_monitor::modifier_flag(*code);
  if (*code == 57) {
    // Caps Lock is a lock: the press toggles it, the release changes nothing.
    if (!press) return std::nullopt;
    flags_ ^= bit;
  } else if (press) {
    flags_ |= bit;
  } else {
    flags_ &= ~bit;
  }
  return key_monitor::TapEvent{TapEventType::FlagsChanged, *code, flags_};
}

}  // namespace tavrine::platform::linux_x11
