/*
 * Hands out the PNG compiled into the program; the explicit length keeps its zero bytes.
 */
#include "app/tray_icon.h"

namespace tavrine::app {
namespace {
constexpr unsigned char kTrayPng[] = {
#include "app/tray_icon_bytes.inc"
};
}  // namespace

std::string tray_icon_png() { return std::string(reinterpret_cast<const char*>(kTrayPng), sizeof kTrayPng); }

}  // namespace tavrine::app
