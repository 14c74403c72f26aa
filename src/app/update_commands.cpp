/*
 * Connects the updater to the page and to the background update task. Each entry point obtains its
 * own updater and checks with it, so no offer is carried from one call to the next: an install
 * looks the update up again. Failures are logged by the background cycle and returned as text by
 * the two command bodies. The seams supply the updater and the restart, so both can be replaced
 * without touching this logic.
 */
#include "app/update_commands.h"

#include <fmt/format.h>

#include "app/events.h"
#include "base/log.h"
#include "shell/launcher.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
using Value = nlohmann::ordered_json;
}  // namespace

UpdateSeams system_update_seams(shell::AppHandle& app) {
  UpdateSeams seams;
  seams.obtain = [] { return update::Updater::obtain(); };
  seams.restart = [&app](const std::filesystem::path& launcher) -> Status {
    // The shell restarts through the launcher it finds for this copy; it must be the one
    // the update switched, or the old version would simply start again.
    const auto shell_launcher = shell::launcher_path();
    // Paths compare by their text, without resolving links, so two spellings of the same file
    // count as different and refuse the restart.
    if (shell_launcher != launcher)
      return Err(fmt::format("the restart would run {}, not {}", shell_launcher.string(), launcher.string()));
    return app.restart();
  };
  return seams;
}

Value update_payload(const update::Update& update) {
  Value payload;
  payload["body"] = update.notes ? Value(*update.notes) : Value(nullptr);
  payload["version"] = update.version;
  return payload;
}

Value progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Value payload;
  payload["downloaded"] = downloaded;
  payload["total"] = total ? Value(*total) : Value(nullptr);
  return payload;
}

// The result says whether another cycle is worthwhile, not whether an update was found: a failed
// check is only logged and still gives true.
bool run_update_cycle(shell::AppHandle& app, const ObtainUpdater& obtain) {
  auto updater = obtain();
  if (!updater.ok()) {
    LOG_WARN("Updater init failed: {}", updater.error());
    return false;
  }
  auto found = updater->check();
  if (!found.ok()) {
    LOG_WARN("Update check failed: {}", found.error());
  } else if (!*found) {
    LOG_INFO("No update available");
  } else {
    LOG_INFO("Update available: {}", (*found)->version);
    app.emit(events::kUpdateAvailable, update_payload(**found));
  }
  return true;
}

Result<Value> check_update(const ObtainUpdater& obtain) {
  auto updater = obtain();
  if (!updater.ok()) return Err(fmt::format("Updater init failed: {}", updater.error()));
  auto found = updater->check();
  if (!found.ok()) return Err(fmt::format("Update check failed: {}", found.error()));
  // A null answer means that the check worked and found nothing; a failed check is an error
  // instead.
  return *found ? update_payload(**found) : Value(nullptr);
}

Status install_update(shell::AppHandle& app, const UpdateSeams& seams) {
  auto updater = seams.obtain();
  if (!updater.ok()) return Err(fmt::format("Updater init failed: {}", updater.error()));
  auto found = updater->check();
  if (!found.ok()) return Err(fmt::format("Update check failed: {}", found.error()));
  if (!*found) return Err("No update available");

  std::uint64_t downloaded = 0;
  // The updater reports the size of each chunk, while the page gets the running sum: chunks of
  // 1000 and 500 bytes are sent as 1000 and then 1500. The counter lives on this stack frame, so
  // the callback must not outlive the call.
  auto on_chunk = [&](std::size_t bytes, std::optional<std::uint64_t> total) {
    downloaded += bytes;
    app.emit(events::kUpdateDownloadProgress, progress_payload(downloaded, total));
  };
  auto on_complete = [] { LOG_INFO("Update download complete, ready to install"); };
  auto installed = updater->download_and_install(**found, on_chunk, on_complete);
  if (!installed.ok()) return Err(fmt::format("Update install failed: {}", installed.error()));
  LOG_INFO("Update {} installed, restarting through {}", (*found)->version, installed->launcher().string());
  // Reached only once the new version is installed; coming back from here means the restart
  // failed, hence the unconditional error.
  auto restarted = installed->restart(seams.restart);
  return Err(fmt::format("Update install failed: {}", restarted.error()));
}

void provide_update_commands(CommandDispatcher& commands, shell::AppHandle& app, UpdateSeams seams) {
  // Both handlers keep the seams alive through this pointer; `app` is held by reference and must
  // outlive them.
  auto shared = std::make_shared<UpdateSeams>(std::move(seams));
  auto check = commands.provide("cmd_check_update", answering([shared](const ArgReader&) {
                                  return check_update(shared->obtain);
                                }));
  if (!check.ok()) LOG_ERROR("{}", check.error());
  auto install = commands.provide("cmd_install_update", [shared, &app](const ArgReader&, const Answer& answer) {
    auto failed = install_update(app, *shared);
    if (failed.ok()) return;  // not reached: a success replaced the process
    LOG_WARN("{}", failed.error());
    answer(Err(failed.error()));
  });
  if (!install.ok()) LOG_ERROR("{}", install.error());
}

}  // namespace tavrine::app
