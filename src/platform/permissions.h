#pragma once
// The two permissions the program needs: input access to the desktop (to hear the
// activation key and to paste) and the microphone. On X11 input access means a reachable
// display that offers XInput 2 and XTEST; the microphone is granted when the sound server
// answers and has an input source.
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::platform::permissions {

struct MicrophoneDetail {
  enum class Kind { Granted = 0, NoDevice = 1, ConfigError = 2, Denied = 3, NotDetermined = 4 };
  Kind kind = Kind::NotDetermined;
  std::string text;  // ConfigError only

  static MicrophoneDetail granted() { return {Kind::Granted, {}}; }
  static MicrophoneDetail no_device() { return {Kind::NoDevice, {}}; }
  static MicrophoneDetail config_error(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static MicrophoneDetail denied() { return {Kind::Denied, {}}; }
  static MicrophoneDetail not_determined() { return {Kind::NotDetermined, {}}; }
  bool operator==(const MicrophoneDetail&) const = default;
};

// What the system itself answers, before the environment override.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual bool accessibility_trusted() = 0;
  virtual MicrophoneDetail microphone() = 0;
};

// True when TAVRINE_FORCE_NO_PERMISSIONS is exactly "1": both checks then say "not granted".
bool permissions_forced_off();

bool check_accessibility(PermissionProbe& probe);
MicrophoneDetail check_microphone_detail(PermissionProbe& probe);

// The checks against the real display and sound server.
bool check_accessibility();
MicrophoneDetail check_microphone_detail();

class PermissionsBackend {
 public:
  virtual ~PermissionsBackend() = default;
  virtual Status request_microphone() = 0;
  // "accessibility", "microphone" or "keyboard".
  virtual Status open_system_settings(std::string_view pane) = 0;
  virtual void request_accessibility() = 0;
};

}  // namespace tavrine::platform::permissions
