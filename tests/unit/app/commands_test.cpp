/*
 * Checks the command dispatcher: which names it knows, how it reads and rejects arguments, what
 * the command bodies answer, and when. Most tests go through one fixture that wires the dispatcher
 * to fakes and to a hand-driven task runner, so an asynchronous command stays unanswered until the
 * test runs the queue. A call passes the name lookup, then the argument check, then the body, and
 * its callback receives a value or an error text. Later tests connect a real dictation machine
 * with fake devices, replace bodies through provide, and use a real thread pool to check that
 * throwing bodies still answer. The event names get a short check of their own.
 */
#include "app/commands.h"
#include "app/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <set>

#include "account/config.h"
#include "account/transcript_log.h"
#include "base/log.h"
#include "dictation_fakes.h"
#include "platform/fake/fake_audio_backend.h"
#include "support/fake_url_opener.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "manual_tasks.h"

namespace tavrine::app {
namespace {

using json = nlohmann::json;
using Value = nlohmann::ordered_json;  // answers keep the order they were built in
using Strings = std::vector<std::string>;

class FakePermissions : public platform::permissions::PermissionsBackend {
 public:
  Status request_microphone() override { return {}; }
  Status open_system_settings(std::string_view pane) override {
    // Recorded before the refusal below, so a failed request still shows up in the list of calls.
    calls.push_back("open " + std::string(pane));
    if (pane == "accessibility") return Err("no settings tool for accessibility on this desktop");
    return {};
  }
  void request_accessibility() override { calls.emplace_back("request accessibility"); }
  Strings calls;
};

// The outcome of one call: not handled, pending, a value, or an error text.
struct Outcome {
  // The return value of dispatch, which is separate from whether an answer has come.
  bool handled = false;
  // A count and not a flag, so that a second answer to the same call is noticed.
  int answers = 0;
  std::optional<Value> value;
  std::optional<std::string> error;
};

// Fixture with a fresh config directory and a dispatcher whose services are fakes that the tests
// can inspect and change. It has no dictation machine and no onboarding hooks, so commands that
// need those answer that they are not available.
class Commands : public ::testing::Test {
 public:
  Commands() {
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    // With the other locale variables removed, LANG alone decides the system language, and "C"
    // names none. A test can then set LANG and see exactly its effect.
    env_.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "C");
  }

  // Returns a copy of the outcome as it stands when dispatch returns. An asynchronous command
  // therefore shows 0 answers here, even if the queue is run later. The callback shares ownership
  // of the original, so a late answer still has somewhere to go.
  Outcome call(std::string_view name, const json& args = json::object()) {
    auto outcome = std::make_shared<Outcome>();
    outcome->handled = dispatcher_.dispatch(name, args, [outcome](Result<Value> answer) {
      ++outcome->answers;
      if (answer.ok()) outcome->value = *answer;
      else outcome->error = answer.error();
    });
    return *outcome;
  }
  // For calls that must fail before dispatch returns. The placeholder text makes an unexpected
  // success readable in the failed comparison.
  std::string error_of(std::string_view name, const json& args = json::object()) {
    auto outcome = call(name, args);
    EXPECT_EQ(outcome.answers, 1) << name;
    return outcome.error.value_or("<no error>");
  }
  // The counterpart for calls that must succeed at once; an unexpected error is printed with the
  // command's name.
  Value value_of(std::string_view name, const json& args = json::object()) {
    auto outcome = call(name, args);
    EXPECT_EQ(outcome.answers, 1) << name;
    EXPECT_FALSE(outcome.error) << name << ": " << outcome.error.value_or("");
    return outcome.value.value_or(Value("<no value>"));
  }

  test::TempDir home_;
  test::ScopedEnv env_;
  SharedState shared_;
  ManualTasks tasks_;
  FakePermissions permissions_;
  test::FakeUrlOpener opener_;
  bool trusted_ = true;
  int key_capture_stops_ = 0;
  std::vector<config::Config> logins_;
  // Restarting fails unless a test resets this, which makes the hook below report success.
  std::optional<std::string> restart_error_ = "exec failed";
  int restarts_ = 0;
  // Declared last because it takes the addresses of the members above. The lambdas capture this
  // and read the members at call time, so a test may change trusted_ or restart_error_ after
  // construction.
  CommandDispatcher dispatcher_{CommandServices{
      &shared_, nullptr, &tasks_, &permissions_, &opener_, [this] { return trusted_; },
      [this] { ++key_capture_stops_; },
      [this](const config::Config& c) -> Status {
        // The config is kept even when the login is then refused, so a test can see what was
        // passed in.
        logins_.push_back(c);
        if (c.api.server_url.empty()) return Err("server_url not configured");
        return {};
      },
      [this]() -> Status {
        ++restarts_;
        if (restart_error_) return Err(*restart_error_);
        return {};
      },
      nullptr, nullptr}};
};

TEST(CommandRegistry, SixtyThreeNamesEightAsynchronousThirteenArgumentKeys) {
  const auto& registry = command_registry();
  ASSERT_EQ(registry.size(), 63u);
  std::set<std::string_view> names, keys, async;
  for (const auto& info : registry) {
    SCOPED_TRACE(std::string(info.name));
    EXPECT_TRUE(info.name.starts_with("cmd_"));
    // Both bounds are reached: cmd_login has 9 characters and cmd_take_setup_completed_notice has
    // 31.
    EXPECT_GE(info.name.size(), 9u);
    EXPECT_LE(info.name.size(), 31u);
    names.insert(info.name);
    for (const auto& p : info.params) keys.insert(p.key);
    if (info.kind == CommandKind::Async) {
      async.insert(info.name);
      // Asynchronous commands take no arguments, which is why other tests can dispatch each of
      // them with an empty object.
      EXPECT_TRUE(info.params.empty());
    }
  }
  // The set would be smaller than the registry if a name occurred twice.
  EXPECT_EQ(names.size(), 63u);
  EXPECT_EQ(async, (std::set<std::string_view>{"cmd_check_update", "cmd_delete_account", "cmd_get_session",
                                               "cmd_get_session_status", "cmd_get_usage", "cmd_install_update",
                                               "cmd_logout", "cmd_start_key_capture"}));
  EXPECT_EQ(keys, (std::set<std::string_view>{"term", "source", "days", "step", "device", "mute", "key", "model",
                                              "lang", "url", "pane", "cfg", "enabled"}));
}

TEST_F(Commands, NamesMatchExactly) {
  // Near misses: wrong case, a space at either end, a missing last letter, nothing at all, and no
  // prefix. The callback is not called for them, so a caller has to look at the return value of
  // dispatch.
  for (const char* name : {"CMD_GET_PLATFORM", "cmd_get_platform ", " cmd_get_platform", "cmd_get_platfor", "", "get_platform"}) {
    SCOPED_TRACE(name);
    auto outcome = call(name);
    EXPECT_FALSE(outcome.handled);
    EXPECT_EQ(outcome.answers, 0);
  }
  // Argument keys that the command does not declare are ignored.
  EXPECT_EQ(value_of("cmd_get_platform", {{"unused", 1}}), "macos");
  EXPECT_EQ(value_of("cmd_get_platform", json()), "macos");  // no arguments object at all
}

TEST_F(Commands, ArgumentsAreReadBeforeTheBodyWithTheirOwnErrors) {
  // The messages tell three failures apart: a missing key, a wrong type, and a number out of
  // range. 4294967296 is 2^32, one above the largest u32, and 2.0 is refused as a floating point
  // number although it is whole. Inside cfg a missing field is reported by its own name, with cfg
  // still named as the argument. An optional argument may be absent, but if present it must have
  // the right type.
  const struct {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"cmd_save_mute", {{"mute", "yes"}},
       "invalid args `mute` for command `cmd_save_mute`: invalid type: string \"yes\", expected a boolean"},
      {"cmd_save_mute", json::object(),
       "invalid args `mute` for command `cmd_save_mute`: command cmd_save_mute missing required key mute"},
      {"cmd_save_mute", {{"mute", nullptr}},
       "invalid args `mute` for command `cmd_save_mute`: invalid type: null, expected a boolean"},
      {"cmd_save_onboarding_step", {{"step", -1}},
       "invalid args `step` for command `cmd_save_onboarding_step`: invalid value: integer `-1`, expected u32"},
      {"cmd_save_onboarding_step", {{"step", 4294967296ull}},
       "invalid args `step` for command `cmd_save_onboarding_step`: invalid value: integer `4294967296`, expected u32"},
      {"cmd_save_onboarding_step", {{"step", 2.0}},
       "invalid args `step` for command `cmd_save_onboarding_step`: invalid type: floating point `2.0`, expected u32"},
      {"cmd_save_onboarding_step", {{"step", "3"}},
       "invalid args `step` for command `cmd_save_onboarding_step`: invalid type: string \"3\", expected u32"},
      {"cmd_get_transcript_log", {{"days", -7}},
       "invalid args `days` for command `cmd_get_transcript_log`: invalid value: integer `-7`, expected u64"},
      {"cmd_get_transcript_log", {{"days", true}},
       "invalid args `days` for command `cmd_get_transcript_log`: invalid type: boolean `true`, expected u64"},
      {"cmd_save_device", {{"device", 5}},
       "invalid args `device` for command `cmd_save_device`: invalid type: integer `5`, expected a string"},
      {"cmd_open_url", {{"url", json::array()}},
       "invalid args `url` for command `cmd_open_url`: invalid type: sequence, expected a string"},
      {"cmd_add_dictionary_entry", {{"term", "x"}, {"source", json::object()}},
       "invalid args `source` for command `cmd_add_dictionary_entry`: invalid type: map, expected a string"},
      {"cmd_save_onboarding_config", {{"cfg", {{"input_device", nullptr}, {"autostart", true}}}},
       "invalid args `cfg` for command `cmd_save_onboarding_config`: missing field `language`"},
      {"cmd_save_onboarding_config", {{"cfg", {{"language", "de"}}}},
       "invalid args `cfg` for command `cmd_save_onboarding_config`: missing field `autostart`"},
      {"cmd_save_onboarding_config", {{"cfg", {{"language", "de"}, {"input_device", 1.5}, {"autostart", true}}}},
       "invalid args `cfg` for command `cmd_save_onboarding_config`: invalid type: floating point `1.5`, expected a string"},
      {"cmd_save_onboarding_config", {{"cfg", "de"}},
       "invalid args `cfg` for command `cmd_save_onboarding_config`: invalid type: string \"de\", expected struct "
       "OnboardingConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    EXPECT_EQ(error_of(c.command, c.args), c.error);
  }
}

TEST(ArgReader, ReadsTheValuesItAccepts) {
  // The numbers are the largest that fit, 2^32 - 1 and 2^64 - 1. For optional text, null means the
  // same as an absent key.
  const json args = {{"step", 4294967295ull},
                     {"days", 18446744073709551615ull},
                     {"device", nullptr},
                     {"cfg", {{"language", "ja"}, {"autostart", false}, {"extra", 1}}}};
  ArgReader reader("cmd_x", args);
  EXPECT_EQ(*reader.u32("step"), 4294967295u);
  EXPECT_EQ(*reader.optional_u64("days"), 18446744073709551615ull);
  EXPECT_EQ(*reader.optional_u64("absent"), std::nullopt);
  EXPECT_EQ(*reader.optional_text("device"), std::nullopt);
  EXPECT_EQ(*reader.optional_text("absent"), std::nullopt);
  // The absent input_device reads as no device, and the unknown member extra does no harm.
  EXPECT_EQ(*reader.onboarding_config("cfg"), (OnboardingConfig{"ja", std::nullopt, false}));
  // A number is a number whichever way the JSON library stored it.
  for (const json& small : {json::parse(R"({"step": 7})"), json{{"step", 7}}}) {
    // The parser stores 7 as an unsigned number, while the int literal gives a signed one; u32 has
    // to accept both.
    EXPECT_EQ(*ArgReader("cmd_x", small).u32("step"), 7u);
  }
}

TEST_F(Commands, OpenUrlTakesOnlyWebAndMailAddresses) {
  const struct {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://tavrine.invalid/guide/", true}, {"http://example.com", true}, {"mailto:support@tavrine.invalid", true},
      {"https://", true},                      {"HTTPS://example.com", false}, {"ftp://example.com", false},
      {"file:///etc/passwd", false},           {"javascript:alert(1)", false}, {"", false},
      {" https://example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case, so that a refused address cannot be hidden by an earlier one that was
    // opened.
    opener_.urls.clear();
    auto outcome = call("cmd_open_url", {{"url", c.url}});
    if (c.opened) {
      EXPECT_EQ(outcome.value, json(nullptr));
      EXPECT_EQ(opener_.urls, Strings{c.url});
    } else {
      EXPECT_EQ(outcome.error, "Only http(s) URLs are allowed");
      EXPECT_TRUE(opener_.urls.empty());
    }
  }
  // An error from the opener reaches the caller word for word.
  opener_.failure = "xdg-open: No such file or directory";
  EXPECT_EQ(error_of("cmd_open_url", {{"url", "https://a.b"}}), "xdg-open: No such file or directory");
}

TEST_F(Commands, ConfigPayloadFromAFreshRead) {
  // Nothing has been saved yet, so these are the defaults. The text comparison also fixes the
  // order of the members.
  EXPECT_EQ(value_of("cmd_get_config").dump(),
            R"({"api":{"model":"","server_url":"https://api.tavrine.invalid"},)"
            R"("behavior":{"activation_key":"fn","input_device":null,"language":"en","mute_on_recording":true},)"
            R"("keyboard":{"default_activation_key":"fn","uses_altgr":false}})");
  // The values are saved through the config functions, past the dispatcher. The next call must
  // still show them, so the command may not answer from a copy it kept.
  config::save_input_device("USB Mic");
  config::save_stt_model("auto");
  config::save_mute_on_recording(false);
  ASSERT_TRUE(config::save_activation_key("right-option").ok());
  auto payload = value_of("cmd_get_config");
  EXPECT_EQ(payload["behavior"]["input_device"], "USB Mic");
  EXPECT_EQ(payload["api"]["model"], "auto");
  EXPECT_EQ(payload["behavior"]["mute_on_recording"], false);
  EXPECT_EQ(payload["behavior"]["activation_key"], "right-option");
  // The default key does not follow the chosen one: fn stays here after right-option was saved.
  EXPECT_EQ(payload["keyboard"]["default_activation_key"], "fn");
}

TEST_F(Commands, LanguagesAndPlatform) {
  auto languages = value_of("cmd_get_languages");
  ASSERT_EQ(languages.size(), 36u);
  // Each language is a pair of code and native name, and its place in the list is part of what is
  // checked.
  EXPECT_EQ(languages[0], json({"id", "Bahasa Indonesia"}));
  EXPECT_EQ(languages[8], json({"en", "English"}));
  EXPECT_EQ(languages[35], json({"ja", "日本語"}));
  EXPECT_EQ(value_of("cmd_get_os_language"), json(nullptr));
  // Only the language part is kept: pt_BR.UTF-8 loses its region and its character set.
  env_.set("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(value_of("cmd_get_os_language"), "pt");
  EXPECT_EQ(value_of("cmd_get_platform"), "macos");
}

TEST_F(Commands, SetupCompletedNoticeIsTakenOnce) {
  // This flag is global, not part of the fixture. The first call takes it and leaves it false, so
  // it does not carry over into later tests.
  SETUP_COMPLETED_NOTICE = true;
  log::ScopedCapture cap;
  EXPECT_EQ(value_of("cmd_take_setup_completed_notice"), true);
  EXPECT_EQ(value_of("cmd_take_setup_completed_notice"), false);
  EXPECT_TRUE(cap.contains(log::Level::Info, "Dashboard took setup-completed notice: true"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "Dashboard took setup-completed notice: false"));
}

TEST_F(Commands, TranscriptLogSizeAndClear) {
  EXPECT_EQ(value_of("cmd_get_transcript_log_size"), 0);
  EXPECT_EQ(value_of("cmd_clear_transcript_log"), json(nullptr));  // no file: still null
  transcript_log::append_entry({1, "en", "m", "hello", 3, std::nullopt});
  // Appending to the transcript file does not fill the list in memory, so the test fills both. The
  // clear command has to empty both as well, or cleared texts would stay visible in the activity
  // log.
  shared_.activity_log.push(kLevelInfo, "hello", std::nullopt);
  EXPECT_GT(value_of("cmd_get_transcript_log_size").get<std::uint64_t>(), 0u);
  EXPECT_EQ(value_of("cmd_clear_transcript_log"), json(nullptr));
  EXPECT_EQ(value_of("cmd_get_transcript_log_size"), 0);
  EXPECT_TRUE(shared_.activity_log.entries().empty());
  EXPECT_EQ(value_of("cmd_get_activity_log"), json::array());
}

TEST_F(Commands, ServicesBehindTheInlineBodies) {
  EXPECT_EQ(value_of("cmd_check_accessibility"), true);
  // Shows that the trust check is asked again on each call and its first result is not remembered.
  trusted_ = false;
  EXPECT_EQ(value_of("cmd_check_accessibility"), false);

  EXPECT_EQ(value_of("cmd_stop_key_capture"), json(nullptr));
  EXPECT_EQ(key_capture_stops_, 1);

  EXPECT_EQ(value_of("cmd_open_system_settings", {{"pane", "microphone"}}), json(nullptr));
  EXPECT_EQ(error_of("cmd_open_system_settings", {{"pane", "accessibility"}}),
            "no settings tool for accessibility on this desktop");
  EXPECT_EQ(value_of("cmd_request_accessibility"), json(nullptr));
  // One list in call order, including the accessibility request that was refused.
  EXPECT_EQ(permissions_.calls, (Strings{"open microphone", "open accessibility", "request accessibility"}));

  EXPECT_EQ(value_of("cmd_login"), json(nullptr));
  ASSERT_EQ(logins_.size(), 1u);
  // No config was saved, so the login hook receives the default server address and accepts it.
  EXPECT_EQ(logins_[0].api.server_url, "https://api.tavrine.invalid");
}

TEST_F(Commands, RestartNeverAnswersUnlessItFailed) {
  log::ScopedCapture cap;
  EXPECT_EQ(error_of("cmd_restart_app"), "exec failed");
  // With the error gone the hook succeeds, and then the command stays silent although it was
  // handled: 0 answers, and 2 restarts counting the failed one before.
  restart_error_.reset();
  auto outcome = call("cmd_restart_app");
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(outcome.answers, 0);
  EXPECT_EQ(restarts_, 2);
  EXPECT_TRUE(cap.contains(log::Level::Info, "App restart requested from onboarding"));
}

TEST_F(Commands, AsynchronousCommandsAnswerFromTheTaskRunner) {
  for (const auto& info : command_registry()) {
    if (info.kind != CommandKind::Async) continue;
    SCOPED_TRACE(std::string(info.name));
    // The helper call() would return its copy too early here. The outcome is shared with the
    // callback, so it can be read both before and after the queue runs.
    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(dispatcher_.dispatch(info.name, json::object(), [outcome](Result<Value> answer) {
      ++outcome->answers;
      if (!answer.ok()) outcome->error = answer.error();
    }));
    // Dispatching only queues the work; the answer comes from run_all and not from this thread's
    // call to dispatch.
    EXPECT_EQ(outcome->answers, 0);
    tasks_.run_all();
    EXPECT_EQ(outcome->answers, 1);
    EXPECT_EQ(outcome->error, not_available(info.name));
  }
}

// The bodies that later parts of the program bring answer a plain error until then.
TEST_F(Commands, CommandsWithoutABodyYetSayTheyAreNotAvailable) {
  // These 15 have a body with the services of this fixture. The other 48 of the 63 are counted
  // below, so a command that gains a body has to be added here and taken off that count.
  const std::set<std::string_view> built = {
      "cmd_check_accessibility", "cmd_clear_transcript_log", "cmd_get_config", "cmd_get_languages",
      "cmd_get_os_language", "cmd_get_platform", "cmd_get_transcript_log_size", "cmd_login",
      "cmd_open_system_settings", "cmd_open_url", "cmd_request_accessibility", "cmd_restart_app",
      "cmd_stop_key_capture", "cmd_take_setup_completed_notice", "cmd_get_activity_log"};
  // One object serves all the commands, since keys that a command does not declare are ignored.
  // The values are valid, so that an argument error cannot take the place of the expected answer.
  const json valid = {{"term", "x"}, {"days", 1}, {"step", 1}, {"device", nullptr}, {"mute", true},
                      {"key", "fn"}, {"model", "auto"}, {"lang", "de"}, {"url", "https://a.b"},
                      {"pane", "microphone"}, {"cfg", {{"language", "de"}, {"autostart", true}}}};
  int unavailable = 0;
  for (const auto& info : command_registry()) {
    if (built.count(info.name)) continue;
    SCOPED_TRACE(std::string(info.name));
    auto outcome = call(info.name, valid);
    tasks_.run_all();
    ++unavailable;
    // For an asynchronous command the outcome was copied before run_all, so it holds no error
    // here. The text of those errors is checked in the test before this one.
    EXPECT_EQ(outcome.error.value_or(""), info.kind == CommandKind::Async ? "" : not_available(info.name));
  }
  // Without a dictation or onboarding hook these too wait for their bodies.
  EXPECT_EQ(unavailable, 48);
}

// Connects the commands to a real dictation machine with a fake recorder, user interface,
// transcriber and sound output. Each state is set by hand, so no recording has to be started
// first.
TEST(CommandsWithDictation, StopCancelAndActivityReachTheDictation) {
  test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path().string());
  SharedState shared;
  fakes::FakeRecorder recorder;
  fakes::RecordingUi ui;
  fakes::FakeTranscriber transcriber;
  platform::audio_control::AudioController controller;
  fakes::ManualSpawner spawner;
  platform::audio_control::AudioControlQueue output(
      controller, std::make_shared<platform::audio_control::FakeAudioBackend>(), spawner);
  DictationMachine dictation{DictationDeps{shared, recorder, ui, transcriber, output,
                                           [](std::string_view) -> Status { return {}; }, nullptr, spawner}};
  ManualTasks tasks;
  std::vector<OnboardingConfig> saved;
  int finished = 0;
  // Services that these commands do not use are left null. The last two are the hooks for
  // finishing the onboarding and for saving its config.
  CommandDispatcher dispatcher{CommandServices{&shared, &dictation, &tasks, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, [&] { ++finished; },
                                               [&](const OnboardingConfig& c) { saved.push_back(c); }}};
  // The callback writes to a local variable, so this helper only fits commands that answer before
  // dispatch returns. A missing answer and an error both fail the check.
  auto run = [&](std::string_view name, const json& args = json::object()) {
    std::optional<Result<Value>> answer;
    EXPECT_TRUE(dispatcher.dispatch(name, args, [&](Result<Value> a) { answer.emplace(std::move(a)); }));
    EXPECT_TRUE(answer && answer->ok()) << name;
  };
  shared.state.set(AppState::PushToTalk);
  run("cmd_cancel_recording");
  EXPECT_EQ(shared.state.get(), AppState::Idle);
  // Compared before the stop command runs, so this single stop belongs to the cancel.
  EXPECT_EQ(recorder.calls, Strings{"stop"});
  shared.state.set(AppState::HandsFree);
  run("cmd_stop_recording");
  // Stopping leads on to Processing, where cancelling went straight back to Idle.
  EXPECT_EQ(shared.state.get(), AppState::Processing);
  EXPECT_EQ(shared.generation.current(), 1u);

  shared.activity_log.push(kLevelInfo, "t", LatencyInfo{3, 1, 1, 1, "m", std::nullopt});
  // Dispatched without run, because the answer itself is needed and not just its success.
  std::optional<Result<Value>> log;
  dispatcher.dispatch("cmd_get_activity_log", json::object(), [&](Result<Value> a) { log.emplace(std::move(a)); });
  ASSERT_TRUE(log && log->ok());
  EXPECT_EQ((**log)[0]["latency"]["model"], "m");
  // The entries reach the page with their members in the order of the entry's shape.
  const auto timestamp = std::to_string((**log)[0]["timestamp"].get<std::uint64_t>());
  // The push above uses no fake clock, so the timestamp is not known in advance. It is read from
  // the answer and put into the expected text, which leaves the order and the other values to be
  // compared.
  EXPECT_EQ((**log).dump(), R"([{"timestamp":)" + timestamp +
                                R"(,"level":"info","message":"t","latency":{"total_ms":3,"encode_ms":1,"api_ms":1,)"
                                R"("inject_ms":1,"model":"m"}}])");

  run("cmd_save_onboarding_config", {{"cfg", {{"language", "de"}, {"input_device", "Mic"}, {"autostart", true}}}});
  // The hook receives the parsed struct and not the JSON, with the device name filled in.
  EXPECT_EQ(saved, (std::vector<OnboardingConfig>{{"de", "Mic", true}}));
  run("cmd_finish_onboarding");
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace tavrine::app

namespace tavrine::app {
namespace {

TEST(EventCatalogue, ThirteenKebabCaseNames) {
  // Collected in a set, so a name listed twice would bring the size below 13.
  std::set<std::string_view> names(events::kAll.begin(), events::kAll.end());
  EXPECT_EQ(names.size(), 13u);
  for (auto name : events::kAll) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(name.empty());
    // Finds the first character that is neither a lower-case letter nor a hyphen; npos means there
    // is none.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos);
    EXPECT_FALSE(name.starts_with("-") || name.ends_with("-"));
  }
}

}  // namespace
}  // namespace tavrine::app

namespace tavrine::app {
namespace {

TEST_F(Commands, OtherPartsProvideTheirBodies) {
  // The two wrappers turn plain functions into bodies: answering_null answers null once the
  // function returns, and answering passes on the result it returns.
  ASSERT_TRUE(dispatcher_.provide("cmd_show_pill", answering_null([](const ArgReader&) {})).ok());
  ASSERT_TRUE(dispatcher_
                  .provide("cmd_save_onboarding_step",
                           answering([](const ArgReader& args) -> Result<Value> { return Value(*args.u32("step")); }))
                  .ok());
  EXPECT_EQ(value_of("cmd_show_pill"), json(nullptr));
  EXPECT_EQ(value_of("cmd_save_onboarding_step", {{"step", 6}}), 6);
  // The arguments are still checked before a provided body runs.
  EXPECT_EQ(error_of("cmd_save_onboarding_step", {{"step", -6}}),
            "invalid args `step` for command `cmd_save_onboarding_step`: invalid value: integer `-6`, expected u32");
  // A body can only be given to a name in the registry. The refused name stays unknown, so
  // dispatch does not handle it afterwards either.
  EXPECT_FALSE(dispatcher_.provide("cmd_unknown", answering_null([](const ArgReader&) {})).ok());
  EXPECT_FALSE(call("cmd_unknown").handled);
}

// Covers a throw before any answer, which must become the error, and a throw after the answer,
// which must not produce a second one. One body is inline and the other runs from the task queue,
// so both paths are tried.
TEST_F(Commands, AThrowingBodyAnswersItsErrorExactlyOnce) {
  log::ScopedCapture cap;
  auto throws = [](const ArgReader&, const Answer&) { throw std::runtime_error("boom"); };
  auto answers_then_throws = [](const ArgReader&, const Answer& answer) {
    answer(Value(nullptr));
    throw std::runtime_error("late boom");
  };
  ASSERT_TRUE(dispatcher_.provide("cmd_show_pill", throws).ok());
  ASSERT_TRUE(dispatcher_.provide("cmd_get_usage", answers_then_throws).ok());
  EXPECT_EQ(error_of("cmd_show_pill"), "boom");
  auto later = std::make_shared<Outcome>();
  dispatcher_.dispatch("cmd_get_usage", json::object(), [later](Result<Value> answer) {
    ++later->answers;
    if (answer.ok()) later->value = *answer;
  });
  // The exception must be caught inside the task, or it would leave run_all and end the test.
  tasks_.run_all();
  EXPECT_EQ(later->answers, 1);
  EXPECT_EQ(later->value, Value(nullptr));
  // The failure is logged with the command's name as well as being answered.
  EXPECT_TRUE(cap.contains(log::Level::Error, "Command cmd_show_pill failed: boom"));
}

// On the real runner: bodies that throw must neither go unanswered nor use up its workers.
TEST(CommandsOnThePool, ThrowingAsyncBodiesAnswerAndLaterCommandsStillRun) {
  log::ScopedCapture cap;
  // Four workers against five throwing calls: if each throw cost a worker, none would be left for
  // the sixth call.
  ThreadPool pool(4);
  CommandServices services;
  services.tasks = &pool;
  CommandDispatcher dispatcher{services};
  ASSERT_TRUE(dispatcher.provide("cmd_check_update", [](const ArgReader&, const Answer&) {
    throw std::runtime_error("boom");
  }).ok());
  ASSERT_TRUE(dispatcher.provide("cmd_get_usage", answering([](const ArgReader&) -> Result<Value> { return Value(7); })).ok());

  // The answers arrive on the pool's threads, so the mutex guards the map, and the condition
  // variable wakes the waiting test.
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<std::string>> answers;  // call number -> answers, value or error
  // The number n is captured by value because the callback runs after this function has returned.
  // The other captures refer to variables of the test itself.
  auto call = [&](int n, std::string_view name) {
    dispatcher.dispatch(name, json::object(), [&, n](Result<Value> answer) {
      std::lock_guard lock(mu);
      answers[n].push_back(answer.ok() ? answer->dump() : answer.error());
      cv.notify_all();
    });
  };
  for (int n = 0; n < 5; ++n) call(n, "cmd_check_update");
  call(5, "cmd_get_usage");
  std::unique_lock lock(mu);
  // The map gets a key with a call's first answer, so 6 keys mean that each call was answered at
  // least once. The 20 seconds are only an upper limit; the wait ends as soon as the sixth key is
  // there.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() == 6; }))
      << answers.size() << " of 6 calls answered";
  // The lock is still held, so the map cannot change while it is read. Comparing with a list of
  // one also catches a call that was answered twice by then.
  for (int n = 0; n < 5; ++n) EXPECT_EQ(answers[n], Strings{"boom"}) << n;
  EXPECT_EQ(answers[5], Strings{"7"});
}

}  // namespace
}  // namespace tavrine::app
