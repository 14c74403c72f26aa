#pragma once
// What the build packs into the program: the page assets, the page-side host scripts and
// the default window icon. Each comes from its own generated library.
#include <span>

#include "shell/asset_store.h"

namespace tavrine::shell {

struct RgbaImage {
  int width = 0;
  int height = 0;
  const unsigned char* pixels = nullptr;  // 8-bit RGBA rows from the top
};

// The front-end folder (and the files its build generates). Linked by the application.
std::span<const AssetEntry> frontend_assets();
// host.js (the page world) and relay.js (the bridge's own script world).
std::span<const AssetEntry> host_scripts();
RgbaImage default_window_icon();

}  // namespace tavrine::shell
