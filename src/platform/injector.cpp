/*
 * Sets the clipboard, then asks for a paste, and stops at the first failure.
 */
#include "platform/injector.h"

#include <fmt/format.h>

#include <string>

#include "base/log.h"

namespace tavrine::platform::injector {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::injector";

// The first `n` characters (code points) of UTF-8 text, never cut inside one.
std::string_view preview(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    // Takes one byte, then its continuation bytes (top bits 10): C3 A9 moves i by two and count by
    // one.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}
}  // namespace

Status inject_with(Clipboard& clipboard, const Paster& paster, std::string_view text) {
  LOG_INFO("Injecting: {}...", preview(text, 30));
  if (auto set = clipboard.set_text(text); !set.ok()) {
    return Err(fmt::format("Failed to set clipboard: {}", set.error()));
  }
  // On failure the paster's error passes through unchanged, and the clipboard already holds the
  // text.
  if (auto pasted = paster.paste(); !pasted.ok()) return pasted;
  LOG_INFO("Paste done (text remains in clipboard)");
  return {};
}

}  // namespace tavrine::platform::injector
