#pragma once
// The recording watchdog's judgement on one pass: go on feeding the waveform, end because
// the recording is over, or stop the recording because its encoder died or it reached its
// maximum length.
#include <chrono>
#include <cstdint>

#include "app/app_state.h"

namespace tavrine::app {

inline constexpr std::chrono::milliseconds kWatchdogTick{50};
inline constexpr double kMaxRecordingSeconds = 3600.0;  // of audio, by the data clock
inline constexpr std::uint64_t kWallClockBackstopSeconds = 3659;  // trips at 3660

enum class WatchdogVerdict { Continue, End, EncoderFailed, DataClock, WallClock };

// The encoder's failure outranks the limits, so a dead encoder is reported as such.
WatchdogVerdict watchdog_verdict(AppState state, bool encoder_failed, std::uint64_t samples_16k,
                                 std::chrono::steady_clock::duration elapsed);

}  // namespace tavrine::app
