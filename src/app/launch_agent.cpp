/*
 * Has the shell check the autostart entry's Exec line against the launcher and repair it, then
 * turns the outcome into log records, since callers get no result.
 */
#include "app/launch_agent.h"

#include "base/log.h"
#include "shell/autostart.h"
#include "shell/launcher.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}

void ensure_launch_agent_interactive(shell::AppHandle& app) {
  const auto entry = shell::autostart_entry_path();
  // No home folder: there is no entry to look after.
  if (entry.empty()) return;
  ensure_launch_agent_interactive_at(app, entry, shell::launcher_path());
}

void ensure_launch_agent_interactive_at(shell::AppHandle& app, const std::filesystem::path& entry,
                                        const std::filesystem::path& launcher) {
  using O = shell::ExecCheck::Outcome;
  const auto check = shell::ensure_autostart_exec_at(entry, launcher);
  switch (check.outcome) {
    case O::Missing:
      // A missing entry is normal while autostart is off, so it is worth a warning only when
      // autostart is on. If that setting cannot be read it counts as off, and nothing is logged.
      if (app.autostart_enabled().value_or(false))
        LOG_WARN("autostart is on but {:?} is missing; Exec not set", entry.string());
      return;
    case O::Correct:
    case O::Fixed:
      return;
    case O::Unreadable:
      LOG_WARN("desktop-entry read could not run for {}: {}", entry.string(), check.error);
      return;
    case O::NotWritten:
      LOG_WARN("desktop-entry write could not set Exec on {}: {}", entry.string(), check.error);
      return;
  }
}

}  // namespace tavrine::app
