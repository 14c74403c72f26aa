#pragma once
// The program's use of the updater: the update task (a new updater each cycle, announcing
// an offer with "update-available"), `cmd_check_update`, and `cmd_install_update`, which
// reports each received chunk with "update-download-progress" and restarts into the new
// version through the installed launcher.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/commands.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "update/updater.h"

namespace tavrine::app {

using ObtainUpdater = std::function<Result<update::Updater>()>;
// Ends the process and starts `launcher`; returns only when that failed.
using RestartInto = std::function<Status(const std::filesystem::path& launcher)>;

struct UpdateSeams {
  ObtainUpdater obtain;
  RestartInto restart;
};

// The packaged updater, and the shell's restart, which runs the same installed launcher.
UpdateSeams system_update_seams(shell::AppHandle& app);

// {body, version}: the notes or null.
nlohmann::ordered_json update_payload(const update::Update& update);
// {downloaded, total}: total null when the server announced no length.
nlohmann::ordered_json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// One cycle of the update task; false once no updater can be had, which ends the task.
bool run_update_cycle(shell::AppHandle& app, const ObtainUpdater& obtain);

// The bodies of the two commands.
Result<nlohmann::ordered_json> check_update(const ObtainUpdater& obtain);
// Returns only with an error: on success the process has been replaced.
Status install_update(shell::AppHandle& app, const UpdateSeams& seams);

void provide_update_commands(CommandDispatcher& commands, shell::AppHandle& app, UpdateSeams seams);

}  // namespace tavrine::app
