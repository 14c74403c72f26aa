#pragma once
// The settings file config.toml in the product folder. Nothing is cached: every reader gets
// a fresh record from disk, and every setter reloads, changes one field and rewrites the
// whole file atomically under one process-wide lock.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::config {

// Languages for which the model choice "auto" picks "mai-transcribe-1.5" on long recordings.
inline constexpr std::array<std::string_view, 28> AUTO_MODEL_LANGUAGES = {
    "bg", "ca", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hu", "id", "it",
    "ja", "kn", "ml", "nl", "no", "pl", "pt", "ro", "ru", "sk", "sv", "tr", "uk", "vi"};

// The service base URL used when `server_url` is absent (a build setting).
std::string default_server_url();
// The OS language when it is a supported code, else "en".
std::string default_language();
std::string default_activation_key();
// The same value, for the page command that reports the default key.
std::string default_activation_key_public();

struct ApiConfig {
  std::string server_url = default_server_url();
  std::string model;  // empty: the service decides

  bool operator==(const ApiConfig&) const = default;
};

struct BehaviorConfig {
  std::string language = default_language();
  std::string ui_language;  // legacy: read for migration only, never written
  std::optional<std::string> input_device;
  bool mute_on_recording = true;
  bool onboarding_completed = false;
  std::uint32_t onboarding_step = 0;
  std::optional<double> pill_position_x;  // logical pixels
  std::optional<double> pill_position_y;
  std::string activation_key = default_activation_key();

  bool operator==(const BehaviorConfig&) const = default;
};

struct Config {
  ApiConfig api;
  BehaviorConfig behavior;

  bool operator==(const Config&) const = default;
};

// The files larger than this count as unreadable.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// <product folder>/config.toml. Creates nothing.
std::filesystem::path config_path();

// Never fails: a missing file is created with the first-start text and yields the defaults;
// an unreadable one yields the defaults and is left as it is. The record comes back with
// `language` migrated, `ui_language` empty and `model` normalised.
Config load_config();

// The same record, or nothing when config.toml exists but cannot be read. For the jobs that
// send the session token: the defaults would name a server the user may never have chosen.
std::optional<Config> load_readable_config();

// The record a document holds, without migrations. Keys of the wrong type fail the whole
// document; unknown keys are ignored.
Result<Config> parse_config(std::string_view text);
// The whole record in its written layout. Fails only on text that TOML cannot hold.
Result<std::string> serialize_config(const Config& config);

// Replaces `path` with `text` through a temporary file and a rename.
Status write_config_atomic(const std::filesystem::path& path, std::string_view text);

// Setters: reload, change one field, rewrite. Failures are logged, not returned; a file
// that exists but cannot be read is never replaced.
void save_language(std::string_view language);
void save_stt_model(std::string_view model);  // stored unchanged; empty removes the key
void save_input_device(const std::optional<std::string>& device);
void save_mute_on_recording(bool mute);
void save_onboarding_completed(bool completed);
void save_onboarding_step(std::uint32_t step);
void save_pill_position(double x, double y);
void reset_pill_position();
// Stores the key exactly as received when it passes `is_valid_activation_key`. Errors are
// "err:" texts: `error.activation_key_invalid` with the key, or
// `error.activation_key_save_failed`.
Status save_activation_key(std::string_view key);

// Key names joined with "+": only modifiers, caps lock and F1-F20, because the key monitor
// only listens and a plain key would also reach the focused application on every press.
bool is_valid_activation_key(std::string_view key);

// The preferred language from the locale environment (first entry of LANGUAGE, then LC_ALL,
// LC_MESSAGES, LANG) when it is one of the supported codes.
std::optional<std::string> detect_os_language();

// "auto" and "mai-transcribe-1.5" stay, "mai-transcribe" becomes "mai-transcribe-1.5",
// anything else becomes empty.
std::string sanitize_stt_model(std::string_view model);
// The model id to send with one request; empty means the service decides.
std::string resolve_stt_model(std::string_view model, std::string_view language, double duration_secs);

}  // namespace tavrine::config
