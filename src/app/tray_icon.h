#pragma once
#include <string>

namespace tavrine::app {

// The tray glyph: a 44 x 44 RGBA PNG.
std::string tray_icon_png();

}  // namespace tavrine::app
