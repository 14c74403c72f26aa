/*
 * Puts the environment override in front of the probe's answers, for input access and microphone
 * alike.
 */
#include "platform/permissions.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace tavrine::platform::permissions {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::permissions::linux";
}

bool permissions_forced_off() {
  const char* v = std::getenv("TAVRINE_FORCE_NO_PERMISSIONS");
  return v && std::strcmp(v, "1") == 0;
}

bool check_accessibility(PermissionProbe& probe) {
  // Returns before the probe is asked, so a forced refusal neither queries the display nor logs an
  // answer.
  if (permissions_forced_off()) return false;
  bool trusted = probe.accessibility_trusted();
  LOG_INFO("X display input access (XInput2 + XTEST) = {}", trusted);
  return trusted;
}

MicrophoneDetail check_microphone_detail(PermissionProbe& probe) {
  // Forced off reads as undetermined, not as denied.
  if (permissions_forced_off()) return MicrophoneDetail::not_determined();
  return probe.microphone();
}

}  // namespace tavrine::platform::permissions
