#pragma once
// The events the native side sends to every page, with their payloads, and the shell
// notifications the core listens to.
#include <array>
#include <string_view>

namespace tavrine::app::events {

inline constexpr std::string_view kStateChange = "state-change";                   // "idle", "push-to-talk", ...
inline constexpr std::string_view kWaveformData = "waveform-data";                 // 128 levels 0..1, newest last
inline constexpr std::string_view kProcessingError = "processing-error";           // an error text
inline constexpr std::string_view kClipboardSet = "clipboard-set";                 // first 20 characters pasted
inline constexpr std::string_view kSessionExpired = "session-expired";             // null
inline constexpr std::string_view kAuthLoginSuccess = "auth-login-success";        // {email, plan}
inline constexpr std::string_view kSwitchPage = "switch-page";                     // "logs"
inline constexpr std::string_view kUpdateAvailable = "update-available";           // {version, body}
inline constexpr std::string_view kUpdateDownloadProgress = "update-download-progress";  // {downloaded, total}
inline constexpr std::string_view kMicTestLevel = "mic-test-level";                // 0..1
inline constexpr std::string_view kFnKeyDown = "fn-key-down";                      // null
inline constexpr std::string_view kFnKeyUp = "fn-key-up";                          // null
inline constexpr std::string_view kFnTrialWrongAlt = "fn-trial-wrong-alt";         // null

inline constexpr std::array<std::string_view, 13> kAll = {
    kStateChange,   kWaveformData,     kProcessingError,        kClipboardSet, kSessionExpired,
    kAuthLoginSuccess, kSwitchPage,    kUpdateAvailable,        kUpdateDownloadProgress,
    kMicTestLevel,  kFnKeyDown,        kFnKeyUp,                kFnTrialWrongAlt,
};

// Shell notifications: a window moved (physical position); links of our URL scheme opened
// (an array of URL texts).
inline constexpr std::string_view kHostMove = "host://move";
inline constexpr std::string_view kHostOpenUrl = "host://open-url";

}  // namespace tavrine::app::events
