/*
 * Force-ends a running key capture for two window labels; the label is tested first, so closing
 * another window leaves the capture running and returns false.
 */
#include "app/key_capture_release.h"

#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

bool release_key_capture_for_window(std::string_view label, platform::key_monitor::MonitorHub& hub) {
  if (label != "setup" && label != "dashboard") return false;
  if (!platform::key_monitor::is_capture_active(hub)) return false;
  platform::key_monitor::stop_key_capture(hub);
  LOG_WARN("Window '{}' closed while key capture was active — capture force-released", label);
  return true;
}

}  // namespace tavrine::app
