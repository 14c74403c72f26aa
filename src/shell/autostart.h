#pragma once
// Start at login through the XDG autostart folder: an entry named after the product that
// runs this installation's launcher. It counts as enabled when it exists and neither hides
// itself nor carries the desktop's "off" key, so an "off" set in the desktop's own startup
// tool is respected.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::shell {

// $XDG_CONFIG_HOME/autostart/tavrine.desktop, else ~/.config/autostart/tavrine.desktop.
std::filesystem::path autostart_entry_path();

std::string autostart_entry(const std::filesystem::path& launcher);
bool autostart_entry_enabled(std::string_view entry_text);
// One argument of an Exec line, quoted as desktop entries require when it needs quoting.
std::string desktop_exec_arg(std::string_view arg);

Status enable_autostart_at(const std::filesystem::path& entry, const std::filesystem::path& launcher);
Status disable_autostart_at(const std::filesystem::path& entry);
Result<bool> autostart_enabled_at(const std::filesystem::path& entry);

}  // namespace tavrine::shell
