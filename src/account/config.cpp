/*
 * Keeps the settings in a TOML file: reads it into a Config, repairs outdated values and writes
 * single changes back. Reading goes through `load`, which creates the file when absent and
 * otherwise runs parse_config and the in-memory migrations. The setters go through update_config,
 * which under one lock loads the file anew, applies one change, serialises the result and replaces
 * the file. The file is the shared state and no Config is cached here, so a caller's copy goes
 * stale after a save. An unreadable file yields defaults for reading and blocks saving.
 */
#include "account/config.h"
#include "account/toml_types.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include "account/toml_writer.h"
#include "base/build_info.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "i18n/error_codes.h"
#include "i18n/languages.h"

namespace tavrine::config {
namespace {

constexpr auto kLogTarget = "tavrine_lib::config";

// Serialises the reload-change-write cycles of the setters, so two of them never lose each
// other's change. Plain readers never take it: every write is a rename.
std::mutex CONFIG_WRITE_LOCK;

// The note about a normalised model id is worth reading once, not on every load.
std::atomic<bool> MODEL_LOGGED{false};

// Names match exactly and in lower case. The declared size must equal the number of names: a spare
// slot would hold an empty name, and is_valid_activation_key would then accept an empty part such
// as the one after the plus in "fn+".
constexpr std::array<std::string_view, 34> kActivationKeyNames = {
    "fn",          "f1",          "f2",           "f3",           "f4",           "f5",
    "f6",          "f7",          "f8",           "f9",           "f10",          "f11",
    "f12",         "f13",         "f14",          "f15",          "f16",          "f17",
    "f18",         "f19",         "f20",          "capslock",     "left-alt",     "right-alt",
    "left-meta",   "right-meta",  "left-shift",   "right-shift",  "left-option",  "right-option",
    "left-control", "right-control", "left-command", "right-command"};

// ---- reading ---------------------------------------------------------------------------

// Reads the known keys of one table with their exact types; the first mismatch is kept.
class TableReader {
 public:
  // `table` may be null, and then each read leaves its target at the default. `name` is kept as a
  // view, so it must outlive the reader; the callers pass literals.
  TableReader(const toml::table* table, std::string_view name) : table_(table), name_(name) {}

  void text(std::string_view key, std::string& out) {
    if (const auto* node = find(key)) {
      if (const auto* v = node->as_string()) out = v->get();
      else mismatch(key, *node, "a string");
    }
  }
  void optional_text(std::string_view key, std::optional<std::string>& out) {
    if (const auto* node = find(key)) {
      if (const auto* v = node->as_string()) out = v->get();
      else mismatch(key, *node, "a string");
    }
  }
  // `as_boolean`, not `value<bool>()`: the latter would take the integer 1 as true.
  void boolean(std::string_view key, bool& out) {
    if (const auto* node = find(key)) {
      if (const auto* v = node->as_boolean()) out = v->get();
      else mismatch(key, *node, "a boolean");
    }
  }
  void u32(std::string_view key, std::uint32_t& out) {
    if (const auto* node = find(key)) {
      const auto* v = node->as_integer();
      if (!v) return mismatch(key, *node, "an integer");
      const std::int64_t n = v->get();
      // TOML integers are signed 64-bit, so the range is checked before narrowing: 4294967296
      // would otherwise turn into 0 without a word.
      if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return fail(fmt::format("{}.{} = {} is outside 0..4294967295{}", name_, key, n, where(*node)));
      }
      out = static_cast<std::uint32_t>(n);
    }
  }
  // Coordinates written by hand as whole numbers are still coordinates.
  void optional_float(std::string_view key, std::optional<double>& out) {
    if (const auto* node = find(key)) {
      if (const auto* f = node->as_floating_point()) out = f->get();
      else if (const auto* i = node->as_integer()) out = static_cast<double>(i->get());
      else mismatch(key, *node, "a float");
    }
  }

  const std::string& error() const { return error_; }

 private:
  const toml::node* find(std::string_view key) const {
    // After the first error each further key looks absent, so the remaining reads do nothing and
    // parse_config needs just one error check per table.
    if (!table_ || !error_.empty()) return nullptr;
    return table_->get(key);
  }
  static std::string where(const toml::node& node) {
    const auto& begin = node.source().begin;
    if (!begin) return {};
    return fmt::format(" (line {}, column {})", begin.line, begin.column);
  }
  void mismatch(std::string_view key, const toml::node& node, std::string_view expected) {
    fail(fmt::format("{}.{} must be {}, found {}{}", name_, key, expected, toml_type_name(node), where(node)));
  }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  const toml::table* table_;
  std::string_view name_;
  std::string error_;
};

// A missing table gives its defaults; anything else under that name is a type error.
Result<const toml::table*> subtable(const toml::table& root, std::string_view name) {
  const toml::node* node = root.get(name);
  if (!node) return static_cast<const toml::table*>(nullptr);
  if (const auto* table = node->as_table()) return table;
  return Err(fmt::format("{} must be a table, found {}", name, toml_type_name(*node)));
}

// ---- the file --------------------------------------------------------------------------

std::string first_start_text(std::string_view language) {
  // Only the language is pinned; the other keys are left out and keep their Config defaults on
  // reading. The value goes in unescaped, which works because it is either "en" or the name of a
  // supported language.
  return fmt::format("[api]\n\n[behavior]\nlanguage = \"{}\"\n", language);
}

// "config.toml.tmp-<pid>-<ns since the epoch>": a leftover of a crashed write says whose and when.
std::string temp_file_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("config.toml.tmp-{}-{}", ::getpid(), nanos);
}

struct Loaded {
  Config config;
  // False when the file exists but cannot be read or parsed; a setter must then keep it.
  bool readable = true;
};

Loaded load(const std::filesystem::path& path) {
  std::error_code ec;
  // Any failure to ask counts as absent; the creation below never replaces a file anyway. A
  // link the user made before the file existed counts as absent too: the file goes where it points.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(fs::write_target(path), ec)) && !ec;
  if (!exists) {
    (void)fs::ensure_private_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(),
                                 fs::Links::FollowOwn);
    // Only when still absent: a setter may have written the file since we looked.
    (void)fs::create_if_absent(path, first_start_text(detect_os_language().value_or("en")), 0600, temp_file_name());
    LOG_INFO("Created default config at {:?}", path.string());
    return {};
  }

  auto text = fs::read_file(path, kMaxConfigBytes);
  if (!text.ok()) {
    LOG_ERROR("Config read error: {}", text.error());
    return {Config{}, false};
  }
  if (!is_valid_utf8(*text)) {
    LOG_ERROR("Config read error: {}", "stream did not contain valid UTF-8");
    return {Config{}, false};
  }
  auto parsed = parse_config(*text);
  if (!parsed.ok()) {
    LOG_ERROR("Config parse error: {}", parsed.error());
    return {Config{}, false};
  }
  LOG_INFO("Config loaded from {:?}", path.string());

  // The repairs from here on change only this copy. They reach the disk when a setter next saves,
  // because update_config starts from what load returns.
  Config config = std::move(*parsed);
  auto& behavior = config.behavior;
  if (behavior.language == "auto") {
    behavior.language = detect_os_language().value_or("en");
    LOG_INFO("Migrated language from 'auto' to '{}'", behavior.language);
  }
  // Runs after the "auto" step so that a leftover `ui_language` wins over it. A file with language
  // "en" and ui_language "de" loads as "de". serialize_config never writes `ui_language`, so after
  // save_language("fr") the next load stays at "fr".
  if (!behavior.ui_language.empty() && behavior.ui_language != behavior.language) {
    LOG_INFO("Migrated language from '{}' to ui_language '{}'", behavior.language, behavior.ui_language);
    behavior.language = behavior.ui_language;
  }
  behavior.ui_language.clear();

  std::string model = sanitize_stt_model(config.api.model);
  if (model != config.api.model) {
    // The flag is only used up when the line is actually printed.
    if (log::enabled(log::Level::Info) && !MODEL_LOGGED.exchange(true)) {
      LOG_INFO("Sanitised stt model '{}' -> '{}'", config.api.model, model.empty() ? "(server default)" : model);
    }
    config.api.model = std::move(model);
  }
  return {std::move(config), true};
}

// One reload-change-write cycle. Answers whether the new file was written; the caller logs
// its own line after the lock is released.
template <class Change>
bool update_config(std::string_view setting, Change&& change) {
  // The lock spans load to write, since a change saved by another setter between the two would be
  // overwritten. std::mutex is not recursive, so `change` must not call a setter.
  std::lock_guard lock(CONFIG_WRITE_LOCK);
  const auto path = config_path();
  auto loaded = load(path);
  if (!loaded.readable) {
    // Writing the defaults plus one change would wipe every other setting the user has.
    LOG_ERROR("Config at {:?} is unreadable; keeping it unchanged and not saving {}", path.string(), setting);
    return false;
  }
  change(loaded.config);
  auto text = serialize_config(loaded.config);
  if (!text.ok()) {
    LOG_ERROR("Config serialize error: {}", text.error());
    return false;
  }
  if (auto written = write_config_atomic(path, *text); !written.ok()) {
    LOG_ERROR("Config write error: {}", written.error());
    return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  // ICU's macros count in int32_t, so a longer text is returned untrimmed rather than cut by the
  // cast below.
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return s;
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < len) {
    std::int32_t next = begin;
    UChar32 c;
    // U8_NEXT moves `next` past the character and makes `c` negative for malformed UTF-8. `begin`
    // follows only once the character proved to be white space, so trimming stops in front of the
    // first other or broken one.
    U8_NEXT(s.data(), next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = len;
  while (end > begin) {
    // Steps back by whole characters, never past `begin`. For white space alone `begin` already
    // equals `len`, so this loop is skipped and the result is empty.
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s.data(), begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The locale the user prefers for messages, as the C library would choose it.
std::optional<std::string_view> locale_tag() {
  // LANGUAGE is a colon-separated list and comes before the LC variables; its first non-empty
  // entry is taken, so ":de:en" gives "de". A list of colons alone falls through to the variables
  // below.
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) return entry;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The first variable that is set and not empty wins. The view points into the environment, so it
  // must be used before that changes; detect_os_language returns a copy.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

std::string default_server_url() { return build::kDefaultServerUrl; }
std::string default_language() { return detect_os_language().value_or("en"); }
std::string default_activation_key() { return "fn"; }
std::string default_activation_key_public() { return default_activation_key(); }

std::filesystem::path config_path() { return paths::product_dir() / "config.toml"; }

// One value of the wrong type rejects the whole text, and no partly filled Config comes back.
// Missing tables and keys are no errors; their fields keep the defaults.
Result<Config> parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Err(fmt::format("{} (line {}, column {})", e.description(), begin.line, begin.column));
  }

  Config config;
  auto api = subtable(root, "api");
  if (!api.ok()) return Err(api.error());
  auto behavior = subtable(root, "behavior");
  if (!behavior.ok()) return Err(behavior.error());

  TableReader a(*api, "api");
  a.text("server_url", config.api.server_url);
  a.text("model", config.api.model);
  if (!a.error().empty()) return Err(a.error());

  auto& b = config.behavior;
  TableReader r(*behavior, "behavior");
  r.text("language", b.language);
  r.text("ui_language", b.ui_language);
  r.optional_text("input_device", b.input_device);
  r.boolean("mute_on_recording", b.mute_on_recording);
  r.boolean("onboarding_completed", b.onboarding_completed);
  r.u32("onboarding_step", b.onboarding_step);
  r.optional_float("pill_position_x", b.pill_position_x);
  r.optional_float("pill_position_y", b.pill_position_y);
  r.text("activation_key", b.activation_key);
  if (!r.error().empty()) return Err(r.error());
  return config;
}

// Builds the text from Config alone, so comments and unknown keys in the old file are gone after a
// save. A new setting must be added both here and in parse_config, or the next save of another
// setting drops it.
Result<std::string> serialize_config(const Config& config) {
  TomlWriter w;
  w.table("api");
  w.string("server_url", config.api.server_url);
  if (!config.api.model.empty()) w.string("model", config.api.model);

  const auto& b = config.behavior;
  w.table("behavior");
  w.string("language", b.language);
  // TOML has no null, so an unset optional is stored by leaving out its key, which reads back as
  // unset.
  if (b.input_device) w.string("input_device", *b.input_device);
  w.boolean("mute_on_recording", b.mute_on_recording);
  w.boolean("onboarding_completed", b.onboarding_completed);
  w.integer("onboarding_step", b.onboarding_step);
  if (b.pill_position_x) w.floating("pill_position_x", *b.pill_position_x);
  if (b.pill_position_y) w.floating("pill_position_y", *b.pill_position_y);
  w.string("activation_key", b.activation_key);
  return std::move(w).finish();
}

// May create the file. An unreadable file gives plain defaults here, with no sign of it but the
// log; a caller that must know uses load_readable_config.
Config load_config() { return load(config_path()).config; }

std::optional<Config> load_readable_config() {
  auto loaded = load(config_path());
  if (!loaded.readable) return std::nullopt;
  return std::move(loaded.config);
}

// Takes no lock itself: a caller that writes back what it has loaded must hold CONFIG_WRITE_LOCK
// from the load on, as update_config does.
Status write_config_atomic(const std::filesystem::path& path, std::string_view text) {
  return fs::atomic_write(path, text, 0600, temp_file_name());
}

void save_language(std::string_view language) {
  if (update_config("language", [&](Config& c) { c.behavior.language = std::string(language); })) {
    LOG_INFO("Saved language: {}", language);
  }
}

// Stores the name unchecked; load then runs sanitize_stt_model over it, so an unknown one reads
// back as empty.
void save_stt_model(std::string_view model) {
  if (update_config("model", [&](Config& c) { c.api.model = std::string(model); })) {
    LOG_INFO("Saved stt model: {}", model.empty() ? std::string_view("(default)") : model);
  }
}

void save_input_device(const std::optional<std::string>& device) {
  if (update_config("input_device", [&](Config& c) { c.behavior.input_device = device; })) {
    if (device) LOG_INFO("Saved input_device: Some({:?})", *device);
    else LOG_INFO("Saved input_device: None");
  }
}

void save_mute_on_recording(bool mute) {
  if (update_config("mute_on_recording", [&](Config& c) { c.behavior.mute_on_recording = mute; })) {
    LOG_INFO("Saved mute_on_recording: {}", mute);
  }
}

void save_onboarding_completed(bool completed) {
  if (update_config("onboarding_completed", [&](Config& c) { c.behavior.onboarding_completed = completed; })) {
    LOG_INFO("Saved onboarding_completed: {}", completed);
  }
}

void save_onboarding_step(std::uint32_t step) {
  if (update_config("onboarding_step", [&](Config& c) { c.behavior.onboarding_step = step; })) {
    LOG_INFO("Saved onboarding_step: {}", step);
  }
}

void save_pill_position(double x, double y) {
  if (update_config("pill_position", [&](Config& c) {
        c.behavior.pill_position_x = x;
        c.behavior.pill_position_y = y;
      })) {
    LOG_INFO("Saved pill_position: ({}, {})", x, y);
  }
}

void reset_pill_position() {
  if (update_config("pill_position", [](Config& c) {
        c.behavior.pill_position_x.reset();
        c.behavior.pill_position_y.reset();
      })) {
    LOG_INFO("Reset pill_position to default");
  }
}

// Unlike the other setters this one returns its failure to the caller. The key is checked before
// the file is touched and saved as given, since the check trims only its own view.
Status save_activation_key(std::string_view key) {
  if (!is_valid_activation_key(key)) {
    LOG_WARN(
        "Rejected activation_key '{}': contains a non-modifier/non-function key; key monitoring is "
        "listen-only (non-consuming), so a plain key would leak into the focused app on every press. "
        "Keeping existing activation_key.",
        key);
    return Err(i18n::err_with_args("error.activation_key_invalid", {key}));
  }
  if (!update_config("activation_key", [&](Config& c) { c.behavior.activation_key = std::string(key); })) {
    return Err(i18n::err_with_args("error.activation_key_save_failed", {}));
  }
  LOG_INFO("Saved activation_key: {}", key);
  return {};
}

// Splits at each plus and looks up the trimmed parts. "left-control + f5" becomes "left-control"
// and "f5" and passes; "fn+" leaves an empty last part and fails, as does "FN", because the lookup
// is case-sensitive.
bool is_valid_activation_key(std::string_view key) {
  const std::string_view trimmed = trim_unicode_space(key);
  if (trimmed.empty()) return false;
  std::string_view rest = trimmed;
  for (;;) {
    const auto plus = rest.find('+');
    const std::string_view part = trim_unicode_space(rest.substr(0, plus));
    if (std::find(kActivationKeyNames.begin(), kActivationKeyNames.end(), part) == kActivationKeyNames.end()) {
      return false;
    }
    if (plus == std::string_view::npos) return true;
    rest.remove_prefix(plus + 1);
  }
}

std::optional<std::string> detect_os_language() {
  auto tag = locale_tag();
  if (!tag) return std::nullopt;
  // de_DE.UTF-8@euro -> de_DE
  std::string_view name = tag->substr(0, tag->find_first_of(".@"));
  // Compared after the encoding is cut off, so "C.UTF-8" counts as "C" too. These locales name no
  // language, and the callers here fall back to "en".
  if (name == "C" || name == "POSIX") return std::nullopt;
  name = name.substr(0, name.find('-'));
  // Either separator may follow the language: "pt-BR" and "pt_BR" both end as "pt".
  name = name.substr(0, name.find('_'));
  if (!i18n::is_supported_language(name)) return std::nullopt;
  return std::string(name);
}

// "mai-transcribe" is mapped to the full "mai-transcribe-1.5", and a name outside these three
// becomes empty. load applies this on each read, so a new model name must be added here or it is
// wiped when loaded.
std::string sanitize_stt_model(std::string_view model) {
  if (model == "auto" || model == "mai-transcribe-1.5") return std::string(model);
  if (model == "mai-transcribe") return "mai-transcribe-1.5";
  return {};
}

// Only "auto" is resolved; another value, even an empty one, comes back as it is. For a listed
// language 60.0 seconds gives "mai-transcribe-1.5" and 59.9 gives empty, as does an unlisted
// language at any length.
std::string resolve_stt_model(std::string_view model, std::string_view language, double duration_secs) {
  if (model != "auto") return std::string(model);
  const bool listed =
      std::find(AUTO_MODEL_LANGUAGES.begin(), AUTO_MODEL_LANGUAGES.end(), language) != AUTO_MODEL_LANGUAGES.end();
  // NaN compares false, so it counts as a short recording.
  if (duration_secs >= 60.0 && listed) return "mai-transcribe-1.5";
  return {};
}

}  // namespace tavrine::config
