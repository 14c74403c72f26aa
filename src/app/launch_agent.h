#pragma once
// Start at login runs whatever the autostart entry's Exec line names; after an update or a
// move of the installation that can be a launcher that no longer exists. This keeps the entry
// pointing at the running installation. It never fails towards its caller: problems end
// in warn records.
#include <filesystem>

#include "shell/app_handle.h"

namespace tavrine::app {

void ensure_launch_agent_interactive(shell::AppHandle& app);
// The same on a given entry and launcher.
void ensure_launch_agent_interactive_at(shell::AppHandle& app, const std::filesystem::path& entry,
                                        const std::filesystem::path& launcher);

}  // namespace tavrine::app
