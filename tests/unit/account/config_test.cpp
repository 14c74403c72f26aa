/*
 * Checks the settings file against real files on disk: defaults, migrations, the setters that
 * rewrite it, the activation key grammar, the language taken from the locale environment and the
 * choice of model. load_config and the setters take no path, so ConfigTest points XDG_CONFIG_HOME
 * at a temporary folder of its own. A typical test writes raw TOML, calls a public function, then
 * compares the returned Config, the bytes left on disk and the captured log. A setter reads the
 * stored record, changes one setting and replaces the file, so the tests also cover what it must
 * leave alone: unreadable files, other settings and changes made by other threads.
 */
#include "account/config.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

#include "base/handle.h"

#include "base/build_info.h"
#include "base/log.h"
#include "support/decimal_comma.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;
using namespace tavrine::config;
using log::Level;
using test::read_all;

// Every test gets its own config folder and a known locale environment.
class ConfigTest : public testing::Test {
 protected:
  // The four locale variables feed the detected language, so values from the developer's own
  // session would change the expected defaults.
  ConfigTest() {
    env_.set("XDG_CONFIG_HOME", dir_.path().string())
        .unset("LANGUAGE")
        .unset("LC_ALL")
        .unset("LC_MESSAGES")
        .unset("LANG");
  }

  std::filesystem::path folder() const { return dir_ / "tavrine"; }
  std::filesystem::path file() const { return folder() / "config.toml"; }
  void write(std::string_view text) {
    // write_all neither creates folders nor reports a failure, so without this the text would be
    // lost silently.
    std::filesystem::create_directories(folder());
    test::write_all(file(), text);
  }
  std::string read() const { return read_all(file()); }
  // Counts whatever lies beside the settings file too: 1 means config.toml alone, and a higher
  // number means a temporary file was left behind. The folder must exist, or the iterator throws.
  int entries_in_folder() const {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder())) ++n;
    return n;
  }

  // Declared before env_, so the folder exists when the constructor body uses it and the variables
  // are restored before it is removed.
  test::TempDir dir_;
  test::ScopedEnv env_;
};

// The language is a parameter because its default depends on the locale; the other defaults are
// fixed.
void expect_defaults(const Config& c, std::string_view language) {
  EXPECT_EQ(c.api.server_url, build::kDefaultServerUrl);
  EXPECT_EQ(c.api.model, "");
  EXPECT_EQ(c.behavior.language, language);
  EXPECT_EQ(c.behavior.ui_language, "");
  EXPECT_EQ(c.behavior.input_device, std::nullopt);
  EXPECT_TRUE(c.behavior.mute_on_recording);
  EXPECT_FALSE(c.behavior.onboarding_completed);
  EXPECT_EQ(c.behavior.onboarding_step, 0u);
  EXPECT_EQ(c.behavior.pill_position_x, std::nullopt);
  EXPECT_EQ(c.behavior.pill_position_y, std::nullopt);
  EXPECT_EQ(c.behavior.activation_key, "fn");
}

// ---- first start -------------------------------------------------------------------------

TEST_F(ConfigTest, FirstStartWritesTheFourLineFileWithTheDetectedLanguage) {
  struct Case {
    const char* variable;
    const char* value;
    const char* language;
  };
  const Case cases[] = {
      {nullptr, nullptr, "en"},
      {"LANG", "de_DE.UTF-8", "de"},
      {"LANGUAGE", "pt_BR:en_US", "pt"},
      {"LANG", "nb_NO.UTF-8", "en"},  // Norwegian is "no" in our table
      {"LC_ALL", "C.UTF-8", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no locale)");
    // Removing the folder as well as the file makes each case a true first start, so the mode of a
    // newly created folder is checked too.
    std::filesystem::remove_all(folder());
    // Scoped to one case, so that LANGUAGE from the "pt" case cannot outrank LANG in the next one.
    test::ScopedEnv locale;
    if (c.variable) locale.set(c.variable, c.value);
    log::ScopedCapture cap;

    Config loaded = load_config();

    expect_defaults(loaded, c.language);
    // The detected language is the one value stored. The remaining defaults stay out of the file
    // and are filled in by loading.
    EXPECT_EQ(read(), fmt::format("[api]\n\n[behavior]\nlanguage = \"{}\"\n", c.language));
    EXPECT_EQ(test::file_mode(folder()), 0700u);
    EXPECT_EQ(test::file_mode(file()), 0600u);
    EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Created default config at \"{}\"", file().string())));
    EXPECT_EQ(entries_in_folder(), 1);
  }
}

TEST_F(ConfigTest, ThePathFollowsXdgConfigHome) {
  EXPECT_EQ(config_path(), dir_ / "tavrine" / "config.toml");
  EXPECT_FALSE(std::filesystem::exists(folder())) << "config_path must create nothing";
}

// ---- reading -----------------------------------------------------------------------------

TEST_F(ConfigTest, ReadsEveryKeyWithItsType) {
  write(R"(# kept by hand
top_level_unknown = 1

[api]
server_url = "http://127.0.0.1:8787/"
model = "auto"
unknown = [1, 2]

[behavior]
language = "ja"
input_device = "USB Audio — Headset"
mute_on_recording = false
onboarding_completed = true
onboarding_step = 4294967295
pill_position_x = -12.5
pill_position_y = 700
activation_key = "left-option+right-command"
whatever = { a = 1 }

[other]
x = "y"
)");
  log::ScopedCapture cap;
  Config c = load_config();
  EXPECT_EQ(c.api.server_url, "http://127.0.0.1:8787/");
  EXPECT_EQ(c.api.model, "auto");
  EXPECT_EQ(c.behavior.language, "ja");
  EXPECT_EQ(c.behavior.input_device, "USB Audio — Headset");
  EXPECT_FALSE(c.behavior.mute_on_recording);
  EXPECT_TRUE(c.behavior.onboarding_completed);
  // 4294967295 is 2^32 - 1, the top of the range; bad_files() holds 4294967296, one more, which is
  // refused.
  EXPECT_EQ(c.behavior.onboarding_step, 4294967295u);
  EXPECT_EQ(c.behavior.pill_position_x, -12.5);
  EXPECT_EQ(c.behavior.pill_position_y, 700.0);  // an integer is taken as a coordinate
  EXPECT_EQ(c.behavior.activation_key, "left-option+right-command");
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Config loaded from \"{}\"", file().string())));
}

TEST_F(ConfigTest, MissingKeysAndTablesTakeTheirDefaults) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"only comments", "# nothing here\n"},
      {"empty tables", "[api]\n\n[behavior]\n"},
      {"other tables only", "[misc]\nlanguage = \"de\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    // The last case has a language key under [misc], which must not be mistaken for the one in
    // [behavior].
    expect_defaults(load_config(), "en");
    EXPECT_EQ(read(), c.text) << "a readable file is not rewritten by a load";
  }
}

TEST_F(ConfigTest, AnEmptyServerUrlStaysEmpty) {
  write("[api]\nserver_url = \"\"\n");
  // Empty and missing differ: a missing key takes the built-in address, while an empty one is
  // kept, and start_login refuses an empty address as not configured.
  EXPECT_EQ(load_config().api.server_url, "");
}

TEST_F(ConfigTest, AnUnknownLanguageAndAnInvalidKeyAreReturnedAsStored) {
  write("[behavior]\nlanguage = \"xx\"\nactivation_key = \"a\"\n");
  // Loading does not validate these two values. save_activation_key would reject "a", but a file
  // that already holds it loads unchanged.
  Config c = load_config();
  EXPECT_EQ(c.behavior.language, "xx");
  EXPECT_EQ(c.behavior.activation_key, "a");
}

TEST_F(ConfigTest, AFileOfExactlyTheLimitIsStillRead) {
  // The text ends in '#', so the padding becomes one long comment and the file is valid TOML at
  // any length.
  std::string text = "[behavior]\nlanguage = \"fi\"\n#";
  text.resize(kMaxConfigBytes, 'x');
  write(text);
  EXPECT_EQ(load_config().behavior.language, "fi");
}

// ---- bad files ---------------------------------------------------------------------------

struct BadFile {
  const char* name;
  // A std::string rather than a C string, because some of the texts contain NUL bytes.
  std::string text;
  // Start of the expected error: a read error for content refused before parsing, such as an
  // oversized file or invalid UTF-8, and a parse error for bad syntax or a value of the wrong
  // type.
  const char* log_text;
};

std::vector<BadFile> bad_files() {
  std::string huge = "[behavior]\nlanguage = \"fi\"\n#";
  // One byte past the limit. The language line itself is valid, so a loader that ignored the limit
  // would return "fi" instead of the default.
  huge.resize(kMaxConfigBytes + 1, 'x');
  std::string binary;
  // Because 151 is odd, the formula runs through all 256 byte values, twice in 512 steps. The
  // result is the same on each run and is not UTF-8: the second byte is 158 (0x9e), which cannot
  // start a character.
  for (int i = 0; i < 512; ++i) binary.push_back(static_cast<char>((i * 151 + 7) & 0xff));
  // The NUL case passes its length, 28, since a C string would end at the NUL. Number conversion
  // goes one way: an integer is accepted as a coordinate, but the float 1.0 is refused as a step
  // even though its value is whole.
  return {
      {"corrupt", "[api\nserver_url = 1", "Config parse error: "},
      {"binary", binary, "Config read error: "},
      {"nul byte", std::string("[behavior]\nlanguage = \"de\"\0\n", 28), "Config parse error: "},
      {"invalid UTF-8 in a string", "[behavior]\ninput_device = \"mic \xff\"\n", "Config read error: "},
      {"huge", huge, "Config read error: "},
      {"duplicate key", "[behavior]\nlanguage = \"de\"\nlanguage = \"fr\"\n", "Config parse error: "},
      {"string for a bool", "[behavior]\nmute_on_recording = \"false\"\n", "Config parse error: "},
      {"integer for a bool", "[behavior]\nmute_on_recording = 1\n", "Config parse error: "},
      {"negative step", "[behavior]\nonboarding_step = -1\n", "Config parse error: "},
      {"step past u32", "[behavior]\nonboarding_step = 4294967296\n", "Config parse error: "},
      {"float step", "[behavior]\nonboarding_step = 1.0\n", "Config parse error: "},
      {"integer language", "[behavior]\nlanguage = 5\n", "Config parse error: "},
      {"string coordinate", "[behavior]\npill_position_x = \"10\"\n", "Config parse error: "},
      {"bool coordinate", "[behavior]\npill_position_y = true\n", "Config parse error: "},
      {"array device", "[behavior]\ninput_device = [\"a\"]\n", "Config parse error: "},
      {"table key", "[behavior]\nactivation_key = { a = 1 }\n", "Config parse error: "},
      {"date url", "[api]\nserver_url = 1979-05-27\n", "Config parse error: "},
      {"integer model", "[api]\nmodel = 1\n", "Config parse error: "},
      {"api not a table", "api = \"x\"\n", "Config parse error: "},
      {"array of behavior tables", "[[behavior]]\nlanguage = \"de\"\n", "Config parse error: "},
      {"legacy key of the wrong type", "[behavior]\nui_language = false\n", "Config parse error: "},
  };
}

// The setters that must refuse to touch an unreadable file. A new setter has to be added here to
// be covered. "right-option" is a valid key, so the failure expected from save_activation_key
// comes from the file and not from the key.
const std::vector<std::pair<const char*, std::function<void()>>>& every_setter() {
  static const std::vector<std::pair<const char*, std::function<void()>>> setters = {
      {"save_language", [] { save_language("fr"); }},
      {"save_stt_model", [] { save_stt_model("auto"); }},
      {"save_input_device", [] { save_input_device(std::string("Mic")); }},
      {"save_input_device(none)", [] { save_input_device(std::nullopt); }},
      {"save_mute_on_recording", [] { save_mute_on_recording(false); }},
      {"save_onboarding_completed", [] { save_onboarding_completed(true); }},
      {"save_onboarding_step", [] { save_onboarding_step(2); }},
      {"save_pill_position", [] { save_pill_position(1, 2); }},
      {"reset_pill_position", [] { reset_pill_position(); }},
      {"save_activation_key", [] { EXPECT_FALSE(save_activation_key("right-option").ok()); }},
  };
  return setters;
}

// An unreadable file yields the defaults, and no setter may replace it with the defaults
// plus one change: that would silently throw away every other setting the user has.
TEST_F(ConfigTest, AnUnreadableFileYieldsDefaultsAndSurvivesEverySetter) {
  for (const auto& bad : bad_files()) {
    SCOPED_TRACE(bad.name);
    write(bad.text);
    {
      log::ScopedCapture cap;
      expect_defaults(load_config(), "en");
      EXPECT_TRUE(cap.contains(Level::Error, bad.log_text));
      EXPECT_FALSE(cap.contains("Config loaded from"));
    }
    // The setters run one after another on the same bad file without rewriting it in between, so
    // the single comparison after the loop covers them all.
    for (const auto& [name, setter] : every_setter()) {
      SCOPED_TRACE(name);
      log::ScopedCapture cap;
      setter();
      EXPECT_TRUE(cap.contains(Level::Error, "is unreadable; keeping it unchanged"));
      EXPECT_FALSE(cap.contains("Saved"));
      EXPECT_FALSE(cap.contains("Reset pill_position"));
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing the huge and binary texts.
    EXPECT_TRUE(read() == bad.text) << "the file changed";
    EXPECT_EQ(entries_in_folder(), 1) << "a temporary file was left behind";
  }
}

TEST_F(ConfigTest, AFolderInPlaceOfTheFileIsUnreadableAndKept) {
  // Creates config.toml itself as a folder; the file placed inside reveals whether anything
  // removed or replaced it.
  std::filesystem::create_directories(file());
  test::write_all(file() / "keep", "x");
  log::ScopedCapture cap;
  expect_defaults(load_config(), "en");
  EXPECT_TRUE(cap.contains(Level::Error, "Config read error: "));
  EXPECT_EQ(save_activation_key("fn").error(), "err:error.activation_key_save_failed");
  save_language("de");
  EXPECT_EQ(read_all(file() / "keep"), "x");
}

TEST_F(ConfigTest, SaveActivationKeyReportsAFailedWrite) {
  // A file where the product folder should be: nothing can be created or written below it.
  test::write_all(folder(), "not a folder");
  log::ScopedCapture cap;
  // "f5" is a valid key, so the error can only come from the failed write.
  auto saved = save_activation_key("f5");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "err:error.activation_key_save_failed");
  EXPECT_TRUE(cap.contains(Level::Error, "Config write error: "));
  EXPECT_FALSE(cap.contains("Saved activation_key"));
  save_onboarding_step(3);  // never fails towards its caller
  EXPECT_EQ(read_all(folder()), "not a folder");
}

// ---- migrations --------------------------------------------------------------------------

TEST_F(ConfigTest, MigratesAutoAndTheLegacyUiLanguage) {
  struct Case {
    const char* name;
    const char* lang_env;  // LANG, or null
    const char* file;
    const char* language;
    const char* log_text;  // null: no migration line at all
  };
  // Two steps run in order. First "auto", or a missing language, becomes the OS language, with
  // "en" when that is unsupported; then a ui_language that differs from the result replaces it.
  // With LANG=it_IT, language "auto" and ui_language "sv", the first step gives "it" and the
  // second "sv", so the log names 'it' as the old value.
  const Case cases[] = {
      {"auto, supported OS language", "de_AT.UTF-8", "[behavior]\nlanguage = \"auto\"\n", "de",
       "Migrated language from 'auto' to 'de'"},
      {"auto, unsupported OS language", "zh_CN.UTF-8", "[behavior]\nlanguage = \"auto\"\n", "en",
       "Migrated language from 'auto' to 'en'"},
      {"auto, no locale", nullptr, "[behavior]\nlanguage = \"auto\"\n", "en",
       "Migrated language from 'auto' to 'en'"},
      {"legacy ui_language wins", nullptr, "[behavior]\nlanguage = \"en\"\nui_language = \"de\"\n", "de",
       "Migrated language from 'en' to ui_language 'de'"},
      {"legacy equal to language", nullptr, "[behavior]\nlanguage = \"fr\"\nui_language = \"fr\"\n", "fr",
       nullptr},
      {"auto, then legacy", "it_IT", "[behavior]\nlanguage = \"auto\"\nui_language = \"sv\"\n", "sv",
       "Migrated language from 'it' to ui_language 'sv'"},
      {"legacy without language", "ja_JP.UTF-8", "[behavior]\nui_language = \"ko\"\n", "ko",
       "Migrated language from 'ja' to ui_language 'ko'"},
      {"exact match only", nullptr, "[behavior]\nlanguage = \"Auto\"\n", "Auto", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv locale;
    if (c.lang_env) locale.set("LANG", c.lang_env);
    write(c.file);
    {
      log::ScopedCapture cap;
      Config loaded = load_config();
      EXPECT_EQ(loaded.behavior.language, c.language);
      // The legacy value is emptied once it has been applied, so the next save does not write it
      // back and it cannot override a language chosen later.
      EXPECT_EQ(loaded.behavior.ui_language, "");
      if (c.log_text) {
        EXPECT_TRUE(cap.contains(Level::Info, c.log_text));
      } else {
        EXPECT_FALSE(cap.contains("Migrated"));
      }
    }
    EXPECT_EQ(read(), c.file) << "a load writes nothing back";

    // The locale of the case is still set here, so the setter, which reads the old file again,
    // resolves "auto" to the same language as the load did.
    save_onboarding_step(1);  // the next setter writes the migrated record
    const std::string after = read();
    EXPECT_NE(after.find(fmt::format("language = \"{}\"\n", c.language)), std::string::npos) << after;
    EXPECT_EQ(after.find("ui_language"), std::string::npos) << after;
  }
}

TEST_F(ConfigTest, NormalisesTheModelAndSaysSoOncePerProcess) {
  struct Case {
    const char* stored;
    const char* loaded;
  };
  // Matching is exact: the one alias, "mai-transcribe", gains its version, while a different case
  // or a trailing blank makes a name unknown, and unknown names become empty.
  const Case cases[] = {
      {"auto", "auto"},
      {"mai-transcribe-1.5", "mai-transcribe-1.5"},
      {"mai-transcribe", "mai-transcribe-1.5"},
      {"", ""},
      {"whisper-large", ""},
      {"AUTO", ""},
      {"mai-transcribe-1.5 ", ""},
  };
  // Without a logger that prints info lines the one-time note is not used up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write(fmt::format("[api]\nmodel = \"{}\"\n", c.stored));
    EXPECT_EQ(load_config().api.model, c.loaded);
  }
  log::ScopedCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write(fmt::format("[api]\nmodel = \"{}\"\n", c.stored));
    EXPECT_EQ(load_config().api.model, c.loaded);
  }
  int notes = 0;
  for (const auto& r : cap.records()) notes += r.message.starts_with("Sanitised stt model") ? 1 : 0;
  // Four of the stored values are changed by loading, but the note is logged for the first of them
  // alone. Since it is spent once per process, an earlier test that loads such a model under a log
  // capture would make this count 0.
  EXPECT_EQ(notes, 1);
  EXPECT_TRUE(cap.contains(Level::Info, "Sanitised stt model 'mai-transcribe' -> 'mai-transcribe-1.5'"));
}

// ---- setters -----------------------------------------------------------------------------

TEST_F(ConfigTest, ASetterWritesTheWholeRecordInItsLayoutAndDropsWhatItDoesNotKnow) {
  write(R"(# my notes
stray = true

[behavior]
activation_key = "right-option"
pill_position_y = 20
pill_position_x = 10
onboarding_step = 3
ui_language = "de"
unknown = "gone after the save"
language = "en"
input_device = "Built-in \"Mic\""

[api]
model = "mai-transcribe"
server_url = "http://127.0.0.1:9"
)");
  save_mute_on_recording(false);
  // The output does not follow the input's order. The comment and the unknown keys are gone,
  // ui_language "de" has become the language, the model alias is resolved, the coordinate 10 is
  // written as 10.0, and onboarding_completed, absent from the input, appears with its default.
  EXPECT_EQ(read(),
            "[api]\n"
            "server_url = \"http://127.0.0.1:9\"\n"
            "model = \"mai-transcribe-1.5\"\n"
            "\n"
            "[behavior]\n"
            "language = \"de\"\n"
            "input_device = \"Built-in \\\"Mic\\\"\"\n"
            "mute_on_recording = false\n"
            "onboarding_completed = false\n"
            "onboarding_step = 3\n"
            "pill_position_x = 10.0\n"
            "pill_position_y = 20.0\n"
            "activation_key = \"right-option\"\n");
  EXPECT_EQ(test::file_mode(file()), 0600u);
  EXPECT_EQ(entries_in_folder(), 1);
}

// GTK leaves a German user's process in a decimal-comma LC_NUMERIC: the file must not change.
TEST_F(ConfigTest, ThePillPositionKeepsItsPointUnderADecimalCommaLocale) {
  test::DecimalCommaLocale german;
  // Without the locale the test would pass while proving nothing, so its absence is a failure and
  // not a skip.
  ASSERT_TRUE(german.active()) << test::kDecimalCommaLocale << " is missing: run scripts/setup";
  // A whole number keeps a decimal part, so 1280 is stored as 1280.0 and stays a TOML float; 0.1
  // is written in its short form.
  const struct {
    double x, y;
    const char* stored;
  } cases[] = {
      {12.5, -0.25, "pill_position_x = 12.5\npill_position_y = -0.25\n"},
      {1280, 0.1, "pill_position_x = 1280.0\npill_position_y = 0.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    save_pill_position(c.x, c.y);
    EXPECT_NE(read().find(c.stored), std::string::npos) << read();
    const Config loaded = load_config();
    // Exact equality is intended: the stored text must parse back to the very same double.
    EXPECT_EQ(loaded.behavior.pill_position_x, c.x);
    EXPECT_EQ(loaded.behavior.pill_position_y, c.y);
  }
}

TEST_F(ConfigTest, EachSetterChangesOnlyItsFieldAndLogsAfterTheWrite) {
  // Gives a value to each key the setters write, so a setter that disturbs a neighbouring setting
  // shows up in the comparison.
  const char* start =
      "[api]\nserver_url = \"http://127.0.0.1:9\"\nmodel = \"auto\"\n\n"
      "[behavior]\nlanguage = \"de\"\ninput_device = \"USB Mic\"\nmute_on_recording = true\n"
      "onboarding_completed = false\nonboarding_step = 3\npill_position_x = 10.0\npill_position_y = 20.0\n"
      "activation_key = \"fn\"\n";
  struct Case {
    const char* name;
    std::function<void()> run;
    std::function<void(Config&)> change;  // what the file should now hold, against the start
    const char* log_text;
    const char* absent;  // a key the file must no longer hold, or null
  };
  // save_stt_model stores its argument as given, even a name that loading would discard. Clearing
  // the model, the device or the pill position removes the keys instead of writing empty values,
  // and a valid activation key keeps its surrounding blanks.
  const Case cases[] = {
      {"language", [] { save_language("ja"); }, [](Config& c) { c.behavior.language = "ja"; },
       "Saved language: ja", nullptr},
      {"model", [] { save_stt_model("mai-transcribe-1.5"); }, [](Config& c) { c.api.model = "mai-transcribe-1.5"; },
       "Saved stt model: mai-transcribe-1.5", nullptr},
      {"model stored unchanged", [] { save_stt_model("whisper"); }, [](Config& c) { c.api.model = "whisper"; },
       "Saved stt model: whisper", nullptr},
      {"empty model", [] { save_stt_model(""); }, [](Config& c) { c.api.model = ""; },
       "Saved stt model: (default)", "model"},
      {"device", [] { save_input_device(std::string("H\u00e9adset \"2\"")); },
       [](Config& c) { c.behavior.input_device = "H\u00e9adset \"2\""; },
       "Saved input_device: Some(\"H\u00e9adset \\\"2\\\"\")", nullptr},
      {"no device", [] { save_input_device(std::nullopt); }, [](Config& c) { c.behavior.input_device.reset(); },
       "Saved input_device: None", "input_device"},
      {"mute", [] { save_mute_on_recording(false); }, [](Config& c) { c.behavior.mute_on_recording = false; },
       "Saved mute_on_recording: false", nullptr},
      {"onboarding completed", [] { save_onboarding_completed(true); },
       [](Config& c) { c.behavior.onboarding_completed = true; }, "Saved onboarding_completed: true", nullptr},
      {"onboarding step", [] { save_onboarding_step(4294967295u); },
       [](Config& c) { c.behavior.onboarding_step = 4294967295u; }, "Saved onboarding_step: 4294967295", nullptr},
      {"pill position", [] { save_pill_position(100, -20.5); },
       [](Config& c) {
         c.behavior.pill_position_x = 100.0;
         c.behavior.pill_position_y = -20.5;
       },
       "Saved pill_position: (100, -20.5)", nullptr},
      {"pill reset", [] { reset_pill_position(); },
       [](Config& c) {
         c.behavior.pill_position_x.reset();
         c.behavior.pill_position_y.reset();
       },
       "Reset pill_position to default", "pill_position"},
      {"activation key with blanks", [] { EXPECT_TRUE(save_activation_key("  fn\t").ok()); },
       [](Config& c) { c.behavior.activation_key = "  fn\t"; }, "Saved activation_key:   fn\t", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(start);
    log::ScopedCapture cap;
    c.run();
    EXPECT_TRUE(cap.contains(Level::Info, c.log_text));
    const std::string text = read();
    if (c.absent) {
      // A plain text search, so "pill_position" rules out both coordinates at once.
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
    // parse_config returns the model as stored. load_config would turn the unknown name "whisper"
    // into an empty one and hide what the setter wrote.
    auto got = parse_config(text);
    ASSERT_TRUE(got.ok()) << got.error();
    // The expectation is the parsed starting file plus one change, so the comparison covers all
    // the settings and not just the changed one.
    Config expected = *parse_config(start);
    c.change(expected);
    EXPECT_TRUE(*got == expected) << text;
  }
}

// Names of the files created in `folder` while `action` runs, in order of creation.
std::vector<std::string> files_created_in(const std::filesystem::path& folder, const std::function<void()>& action) {
  // Non-blocking, so that the read loop ends when the queue is empty instead of waiting for
  // further events.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  EXPECT_TRUE(watch.valid());
  // IN_CREATE reports new files and hard links but not the target of a rename, so a file renamed
  // into place appears under its temporary name alone. The watch must exist before the action
  // runs, or its events are missed.
  EXPECT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE), 0);
  action();
  std::vector<std::string> names;
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(watch.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      // The name field is padded with NULs up to len; building the string from a C string drops
      // the padding.
      if (event->len > 0) names.emplace_back(event->name);
      // Records vary in size: a fixed header followed by len bytes of name. Stepping by the header
      // alone would land inside the name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

TEST_F(ConfigTest, WritesGoThroughATemporaryFileNamedForTheProcessAndTheMoment) {
  const std::regex temporary("config\\.toml\\.tmp-" + std::to_string(::getpid()) + "-[1-9][0-9]*");
  const struct {
    const char* name;
    std::function<void()> write;
  } cases[] = {
      {"a setter", [] { save_language("de"); }},
      {"a direct write", [this] { ASSERT_TRUE(write_config_atomic(file(), "[api]\n").ok()); }},
      {"the first start", [this] { std::filesystem::remove(file()); (void)load_config(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the watch is set, so creating this file is not counted.
    write("[behavior]\nlanguage = \"fr\"\n");
    auto created = files_created_in(folder(), c.write);
    std::erase(created, "config.toml");  // the first start links the finished file into place
    // Exactly one temporary file per write; this also guards the index below.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(std::regex_match(created[0], temporary)) << created[0];
    EXPECT_EQ(entries_in_folder(), 1);
  }
}

TEST_F(ConfigTest, SettersStartFromNothing) {
  env_.set("LANG", "sv_SE.UTF-8");
  save_onboarding_step(5);
  // With no file present the setter starts from the defaults, including the detected language, and
  // writes them out, unlike a first load, which stores the language alone. Settings without a
  // value, such as the model, the device and the pill position, are left out.
  EXPECT_EQ(read(),
            fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"sv\"\nmute_on_recording = true\n"
                        "onboarding_completed = false\nonboarding_step = 5\nactivation_key = \"fn\"\n",
                        build::kDefaultServerUrl));
}

TEST_F(ConfigTest, TextTomlCannotHoldIsNotWritten) {
  write("[behavior]\nlanguage = \"de\"\n");
  log::ScopedCapture cap;
  // The byte 0xff cannot occur in UTF-8, which TOML requires. The record is turned into text
  // before the file is replaced, so the failure leaves the old file intact.
  save_input_device(std::string("bad \xff name"));
  EXPECT_TRUE(cap.contains(Level::Error, "Config serialize error: "));
  EXPECT_FALSE(cap.contains("Saved input_device"));
  EXPECT_EQ(read(), "[behavior]\nlanguage = \"de\"\n");
}

// Each writing thread owns one setting. A setter must hold off the others from its read to its
// replacement of the file; otherwise it would write back an old copy and undo a change made in
// between.
TEST_F(ConfigTest, ConcurrentSettersKeepEachOthersChanges) {
  write("[behavior]\nlanguage = \"de\"\n");
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  threads.emplace_back([] {
    for (int i = 1; i <= kRounds; ++i) save_onboarding_step(static_cast<std::uint32_t>(i));
  });
  threads.emplace_back([] {
    for (int i = 1; i <= kRounds; ++i) save_pill_position(i, -i);
  });
  threads.emplace_back([] {
    for (int i = 1; i <= kRounds; ++i) save_input_device(fmt::format("mic {}", i));
  });
  threads.emplace_back([] {
    for (int i = 1; i <= kRounds; ++i) save_mute_on_recording(i % 2 == 1);
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) (void)load_config();  // a reader never sees a torn file
  });
  for (auto& t : threads) t.join();
  Config c = load_config();
  EXPECT_EQ(c.behavior.language, "de");
  // No writer may be lost, so the last round of each thread must survive: step 40, position (40,
  // -40), "mic 40", and mute false because 40 is even.
  EXPECT_EQ(c.behavior.onboarding_step, static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(c.behavior.pill_position_x, kRounds);
  EXPECT_EQ(c.behavior.pill_position_y, -kRounds);
  EXPECT_EQ(c.behavior.input_device, fmt::format("mic {}", kRounds));
  EXPECT_FALSE(c.behavior.mute_on_recording);
  EXPECT_EQ(entries_in_folder(), 1);
}

// ---- activation key ----------------------------------------------------------------------

TEST(ActivationKeyGrammar, AcceptsModifiersAndFunctionKeysOnly) {
  struct Case {
    // A std::string, since one of the keys contains a NUL byte.
    std::string key;
    bool valid;
  };
  // A key is a list of names joined by '+'. White space around a name is trimmed, names are
  // matched in lower case as written, and one bad or empty name rejects the whole key: "fn+ +f1"
  // fails on its blank middle part. Function keys run from f1 to f20.
  const Case cases[] = {
      {"fn", true},
      {"capslock", true},
      {"f1", true},
      {"f20", true},
      {"left-option+right-command", true},
      {"right-control + left-shift", true},
      {"fn+fn", true},
      {" fn ", true},
      {"\tfn\n", true},
      {"\u00a0fn\u3000", true},  // Unicode white space is trimmed too
      {"fn +\u2003f5", true},
      {"left-alt+right-meta", true},
      {"f21", false},
      {"f0", false},
      {"FN", false},
      {"Fn", false},
      {"fn+", false},
      {"+fn", false},
      {"fn++f1", false},
      {"fn+ +f1", false},
      {"fn+a", false},
      {"a", false},
      {"space", false},
      {"", false},
      {" \t ", false},
      {"\u00a0", false},
      {"+", false},
      {"left option", false},
      {"left-option\u200b", false},  // zero-width space is not white space
      {"fn\xff", false},
      {std::string("fn\0", 3), false},
      {"ctrl", false},
      {"cmd", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control and invalid bytes, which keeps the trace of a failing case
    // legible.
    SCOPED_TRACE(testing::PrintToString(c.key));
    EXPECT_EQ(is_valid_activation_key(c.key), c.valid);
  }
}

TEST_F(ConfigTest, ARejectedActivationKeyChangesNothing) {
  write("[behavior]\nactivation_key = \"right-option\"\n");
  struct Case {
    const char* key;
    const char* error;
  };
  // In the error text '|' separates the message key from its argument, so a '|' inside the
  // rejected key is replaced: "a|b" is reported as "a/b".
  const Case cases[] = {
      {"fn+a", "err:error.activation_key_invalid|fn+a"},
      {"fn+", "err:error.activation_key_invalid|fn+"},
      {"a|b", "err:error.activation_key_invalid|a/b"},
      {" ", "err:error.activation_key_invalid| "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    log::ScopedCapture cap;
    auto saved = save_activation_key(c.key);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.error);
    // The log line, unlike the returned error, quotes the key unaltered.
    EXPECT_TRUE(cap.contains(
        Level::Warn, fmt::format("Rejected activation_key '{}': contains a non-modifier/non-function key; key "
                                 "monitoring is listen-only (non-consuming), so a plain key would leak into the "
                                 "focused app on every press. Keeping existing activation_key.",
                                 c.key)));
    EXPECT_EQ(read(), "[behavior]\nactivation_key = \"right-option\"\n");
  }
}

TEST(ActivationKeyDefaults, AreFn) {
  EXPECT_EQ(default_activation_key(), "fn");
  EXPECT_EQ(default_activation_key_public(), "fn");
  EXPECT_EQ(default_server_url(), build::kDefaultServerUrl);
}

// ---- OS language -------------------------------------------------------------------------

TEST(DetectOsLanguage, ReadsTheLocaleEnvironmentInPriorityOrder) {
  struct Case {
    const char* language;  // LANGUAGE
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> expected;
  };
  // The first variable that is not empty decides, even when its language is unsupported: LC_ALL=C
  // yields nothing although LANG names German. LANGUAGE is a list whose first non-empty entry
  // counts, so ":sv" gives "sv", while "nb:no:en" stops at "nb" and gives nothing. Codes are
  // case-sensitive.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, std::nullopt},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, nullptr, nullptr, "pt-BR", "pt"},
      {nullptr, nullptr, nullptr, "en", "en"},
      {nullptr, nullptr, nullptr, "de_DE@euro", "de"},
      {nullptr, nullptr, nullptr, "sr_RS.UTF-8@latin", std::nullopt},
      {nullptr, nullptr, nullptr, "nb_NO.UTF-8", std::nullopt},
      {nullptr, nullptr, nullptr, "zh-Hans-CN", std::nullopt},
      {nullptr, nullptr, nullptr, "EN_us", std::nullopt},
      {nullptr, nullptr, nullptr, "C", std::nullopt},
      {nullptr, nullptr, nullptr, "POSIX", std::nullopt},
      {nullptr, nullptr, nullptr, "C.UTF-8", std::nullopt},
      {nullptr, nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr"},
      {nullptr, "it_IT.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "it"},
      {nullptr, "C", "fr_FR.UTF-8", "de_DE.UTF-8", std::nullopt},  // LC_ALL overrides everything below
      {nullptr, "", "", "uk_UA.UTF-8", "uk"},                      // empty means unset
      {"ja_JP:en_US", "it_IT.UTF-8", nullptr, "de_DE.UTF-8", "ja"},
      {"nb:no:en", nullptr, nullptr, "de_DE.UTF-8", std::nullopt},  // only the first entry counts
      {":sv", nullptr, nullptr, "de_DE.UTF-8", "sv"},
      {"", nullptr, nullptr, "fi_FI.UTF-8", "fi"},
      {nullptr, nullptr, nullptr, "ml_IN", "ml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.language ? c.language : "-") << " / " << (c.lc_all ? c.lc_all : "-")
                                    << " / " << (c.lc_messages ? c.lc_messages : "-") << " / "
                                    << (c.lang ? c.lang : "-"));
    test::ScopedEnv env;
    // A null pointer removes the variable and "" sets it to empty; the table needs both, as the
    // two must behave alike.
    auto put = [&](const char* name, const char* value) {
      if (value) env.set(name, value);
      else env.unset(name);
    };
    put("LANGUAGE", c.language);
    put("LC_ALL", c.lc_all);
    put("LC_MESSAGES", c.lc_messages);
    put("LANG", c.lang);
    EXPECT_EQ(detect_os_language(), c.expected);
    // default_language differs from detect_os_language only where nothing usable was found, and
    // then answers "en".
    EXPECT_EQ(default_language(), c.expected.value_or("en"));
  }
}

// ---- model rules -------------------------------------------------------------------------

TEST(ModelRules, ResolveTheModelSentWithARequest) {
  struct Case {
    const char* model;
    const char* language;
    double seconds;
    const char* expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // "auto" resolves to the model when the recording lasts at least 60 seconds and the language is
  // listed exactly: 60.0 qualifies, 59.9 does not, and neither does "pt-BR". NaN fails the length
  // test because comparisons with it are false. A named model passes through whatever the language
  // or length.
  const Case cases[] = {
      {"auto", "de", 60.0, "mai-transcribe-1.5"},
      {"auto", "de", 59.9, ""},
      {"auto", "hr", 60.0, ""},
      {"auto", "ja", 3600.0, "mai-transcribe-1.5"},
      {"auto", "DE", 120.0, ""},
      {"auto", "pt-BR", 120.0, ""},
      {"auto", "de", nan, ""},
      {"auto", "de", std::numeric_limits<double>::infinity(), "mai-transcribe-1.5"},
      {"mai-transcribe-1.5", "hr", 1.0, "mai-transcribe-1.5"},
      {"mai-transcribe-1.5", "xx", nan, "mai-transcribe-1.5"},
      {"", "de", 120.0, ""},
      {"other", "de", 120.0, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.language << " " << c.seconds);
    EXPECT_EQ(resolve_stt_model(c.model, c.language, c.seconds), c.expected);
  }
}

TEST(ModelRules, AutoLanguagesAreSupportedLanguagesWithoutTheEightExceptions) {
  for (const char* left_out : {"ms", "bs", "gl", "hr", "is", "lv", "be", "mk"}) {
    SCOPED_TRACE(left_out);
    // 600 seconds is far above the 60-second threshold, so the language alone decides the outcome
    // here.
    EXPECT_EQ(resolve_stt_model("auto", left_out, 600.0), "");
  }
  for (auto code : AUTO_MODEL_LANGUAGES) {
    SCOPED_TRACE(code);
    EXPECT_EQ(resolve_stt_model("auto", code, 600.0), "mai-transcribe-1.5");
  }
}

}  // namespace
