#pragma once
// Permissions on a Linux desktop. Neither X11 nor PulseAudio asks the user for anything,
// so the requests answer at once; the settings panes open the desktop's own tools.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/permissions.h"

namespace tavrine::platform::permissions {

// The display and sound server of this machine.
class LinuxPermissionProbe : public PermissionProbe {
 public:
  bool accessibility_trusted() override;
  MicrophoneDetail microphone() override;
};

// The command that opens the settings for `pane` with the first known tool found in
// `path_list`; nothing when the pane has no tool on this desktop.
std::optional<std::vector<std::string>> settings_command(std::string_view pane, const std::string& path_list);

class LinuxPermissions : public PermissionsBackend {
 public:
  using Launch = std::function<Status(const std::vector<std::string>& argv)>;
  // The real launcher starts the tool detached; the path list defaults to $PATH.
  LinuxPermissions();
  LinuxPermissions(Launch launch, std::string path_list);

  Status request_microphone() override;
  Status open_system_settings(std::string_view pane) override;
  void request_accessibility() override;

 private:
  Launch launch_;
  std::optional<std::string> path_list_;
};

}  // namespace tavrine::platform::permissions
