/*
 * Judges one watchdog pass from its arguments alone, in order of precedence; no state is kept
 * between passes.
 */
#include "app/watchdog.h"

namespace tavrine::app {

WatchdogVerdict watchdog_verdict(AppState state, bool encoder_failed, std::uint64_t samples_16k,
                                 std::chrono::steady_clock::duration elapsed) {
  if (!is_recording(state)) return WatchdogVerdict::End;
  if (encoder_failed) return WatchdogVerdict::EncoderFailed;
  // Trips at 57,600,000 samples, which is 3600 s at 16 kHz.
  if (static_cast<double>(samples_16k) / 16000.0 >= kMaxRecordingSeconds) return WatchdogVerdict::DataClock;
  // Whole seconds only: 3659.9 s counts as 3659 and continues. The sign test keeps a negative
  // duration from becoming a huge unsigned number.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (seconds > 0 && static_cast<std::uint64_t>(seconds) > kWallClockBackstopSeconds) return WatchdogVerdict::WallClock;
  return WatchdogVerdict::Continue;
}

}  // namespace tavrine::app
