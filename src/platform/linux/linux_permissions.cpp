/*
 * Answers whether the X display and a recording source are usable, and opens a desktop settings
 * tool for a named pane. Each probe opens its own connection and closes it on return, so no answer
 * is cached. Opening settings takes three steps: check the pane name, pick the first installed
 * tool from a table, then hand its command line to a launcher that a constructor argument can
 * replace. The two request methods report through the log and change no permission.
 */
#include "platform/linux/linux_permissions.h"

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/introspect.h>

#include <array>
#include <cstdlib>

#include "base/log.h"
#include "base/process.h"
#include "platform/linux/path_search.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/x11_display.h"

namespace tavrine::platform::permissions {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::permissions::linux";

struct Tool {
  std::string_view pane;
  std::string_view program;
  std::string_view argument;  // empty: none
};

// In order of preference; the first one found on the path is used.
constexpr std::array<Tool, 6> kTools = {{
    {"microphone", "gnome-control-center", "sound"},
    {"microphone", "systemsettings", "kcm_pulseaudio"},
    {"microphone", "pavucontrol", ""},
    {"keyboard", "gnome-control-center", "keyboard"},
    {"keyboard", "systemsettings", "kcm_keyboard"},
    {"keyboard", "xfce4-keyboard-settings", ""},
}};

struct SourceCount {
  int inputs = 0;
};

// PulseAudio calls this once per source and a last time with eol set, which must not be counted.
// data points at a local of microphone(), whose wait() drives these calls on the same thread, so
// no lock is needed.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  if (eol != 0 || !info) return;
  // Monitor sources only echo an output; they are no microphone.
  if (info->monitor_of_sink == PA_INVALID_INDEX) ++static_cast<SourceCount*>(data)->inputs;
}

std::string env_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

}  // namespace

bool LinuxPermissionProbe::accessibility_trusted() {
  auto conn = linux_x11::XConnection::open();
  return conn.ok() && conn->has_input_extensions();
}

MicrophoneDetail LinuxPermissionProbe::microphone() {
  auto conn = linux_pulse::PulseConnection::connect();
  if (!conn.ok()) return MicrophoneDetail::config_error("PulseAudio unavailable (" + conn.error() + ")");
  SourceCount count;
  // An empty source list is still an answer and ends in no_device; a failed or timed-out query
  // ends in config_error.
  if (!(*conn)->wait(pa_context_get_source_info_list((*conn)->context(), &on_source, &count))) {
    return MicrophoneDetail::config_error("PulseAudio unavailable (" + (*conn)->last_error() + ")");
  }
  return count.inputs > 0 ? MicrophoneDetail::granted() : MicrophoneDetail::no_device();
}

bool check_accessibility() {
  LinuxPermissionProbe probe;
  return check_accessibility(probe);
}

MicrophoneDetail check_microphone_detail() {
  LinuxPermissionProbe probe;
  return check_microphone_detail(probe);
}

std::optional<std::vector<std::string>> settings_command(std::string_view pane, const std::string& path_list) {
  for (const auto& tool : kTools) {
    if (tool.pane != pane) continue;
    std::string found = linux_process::find_on_path(std::string(tool.program), path_list);
    if (found.empty()) continue;
    // The full path becomes argv[0]. For "keyboard" with systemsettings in /usr/bin and no
    // gnome-control-center, the result is /usr/bin/systemsettings and kcm_keyboard.
    std::vector<std::string> argv{found};
    if (!tool.argument.empty()) argv.emplace_back(tool.argument);
    return argv;
  }
  return std::nullopt;
}

LinuxPermissions::LinuxPermissions()
    : launch_([](const std::vector<std::string>& argv) -> Status {
        // What the launcher yields on success is dropped; its error text is passed on.
        auto pid = spawn_detached(argv);
        if (!pid.ok()) return Err(pid.error());
        return {};
      }) {}

LinuxPermissions::LinuxPermissions(Launch launch, std::string path_list)
    : launch_(std::move(launch)), path_list_(std::move(path_list)) {}

Status LinuxPermissions::request_microphone() {
  LOG_INFO("request_microphone() called — PulseAudio asks the user nothing, answering at once");
  return {};
}

Status LinuxPermissions::open_system_settings(std::string_view pane) {
  // "accessibility" passes this check but has no row in kTools, so it ends in the "no settings
  // tool" error below.
  if (pane != "accessibility" && pane != "microphone" && pane != "keyboard") {
    return Err(fmt::format("Unknown pane: {}", pane));
  }
  // $PATH is read at each call when no list was given; a given list is used even if it is empty,
  // and then no tool is found.
  auto argv = settings_command(pane, path_list_ ? *path_list_ : env_path());
  if (!argv) {
    return Err(fmt::format("Failed to open System Settings: no settings tool for '{}' on this desktop", pane));
  }
  if (auto started = launch_(*argv); !started.ok()) {
    return Err(fmt::format("Failed to open System Settings: {}", started.error()));
  }
  return {};
}

void LinuxPermissions::request_accessibility() {
  LOG_INFO("Checking X display input access (XInput2 + XTEST); X11 shows no prompt");
  LinuxPermissionProbe probe;
  LOG_INFO("X display input access (XInput2 + XTEST) = {}", probe.accessibility_trusted());
}

}  // namespace tavrine::platform::permissions
