/*
 * Holds the table of page commands and carries each call from its name to one answer. The
 * constructor pairs every registry entry with a body from `body_of`, and `provide` can replace a
 * body later. `dispatch` finds the entry, guards the answer against repeats and either runs the
 * command at once or posts it to the task queue. `run` then checks the declared arguments in order
 * before calling the body, and turns exceptions into error answers. Bodies reach the application
 * through the shared services `s_`, so the dispatcher must outlive them.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "account/transcript_log.h"
#include "base/log.h"
#include "i18n/languages.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

// Answers keep their members in the order they were built.
using Value = nlohmann::ordered_json;
using K = CommandKind;
using T = ArgType;

Result<Value> null_answer() { return Value(nullptr); }

// Commands with nothing to report answer null on success and pass the error text on otherwise.
Result<Value> from_status(const Status& status) {
  if (!status.ok()) return Err(status.error());
  return null_answer();
}

}  // namespace

const std::vector<CommandInfo>& command_registry() {
  // Built once and never changed. The dispatcher keeps pointers to these elements and queued tasks
  // keep references, so the vector must stay fixed for the life of the process. `Main` commands
  // run on the thread that calls `dispatch`; `Async` ones go to the task queue when there is one.
  // The listed parameters are what `run` checks before the body starts.
  static const std::vector<CommandInfo> registry = {
      {"cmd_add_dictionary_entry", K::Main, {{"term", T::Text}, {"source", T::OptionalText}}},
      {"cmd_arm_auto_finish", K::Main, {}},
      {"cmd_cancel_recording", K::Main, {}},
      {"cmd_check_accessibility", K::Main, {}},
      {"cmd_check_microphone_detail", K::Main, {}},
      {"cmd_check_update", K::Async, {}},
      {"cmd_clear_transcript_log", K::Main, {}},
      {"cmd_delete_account", K::Async, {}},
      {"cmd_disarm_auto_finish", K::Main, {}},
      {"cmd_finish_onboarding", K::Main, {}},
      {"cmd_get_activity_log", K::Main, {}},
      {"cmd_get_auth_mode", K::Main, {}},
      {"cmd_get_autostart", K::Main, {}},
      {"cmd_get_config", K::Main, {}},
      {"cmd_get_default_language", K::Main, {}},
      {"cmd_get_dictionary", K::Main, {}},
      {"cmd_get_languages", K::Main, {}},
      {"cmd_get_mic_level", K::Main, {}},
      {"cmd_get_onboarding_step", K::Main, {}},
      {"cmd_get_os_language", K::Main, {}},
      {"cmd_get_platform", K::Main, {}},
      {"cmd_get_session", K::Async, {}},
      {"cmd_get_session_status", K::Async, {}},
      {"cmd_get_session_token", K::Main, {}},
      {"cmd_get_transcript_log", K::Main, {{"days", T::OptionalU64}}},
      {"cmd_get_transcript_log_size", K::Main, {}},
      {"cmd_get_usage", K::Async, {}},
      {"cmd_install_update", K::Async, {}},
      {"cmd_list_input_devices", K::Main, {}},
      {"cmd_login", K::Main, {}},
      {"cmd_logout", K::Async, {}},
      {"cmd_open_dashboard", K::Main, {}},
      {"cmd_open_dashboard_logs", K::Main, {}},
      {"cmd_open_system_settings", K::Main, {{"pane", T::Text}}},
      {"cmd_open_url", K::Main, {{"url", T::Text}}},
      {"cmd_remove_dictionary_entry", K::Main, {{"term", T::Text}}},
      {"cmd_request_accessibility", K::Main, {}},
      {"cmd_request_microphone", K::Main, {}},
      {"cmd_reset_pill_position", K::Main, {}},
      {"cmd_resize_pill_hover", K::Main, {}},
      {"cmd_resize_pill_idle", K::Main, {}},
      {"cmd_restart_app", K::Main, {}},
      {"cmd_save_activation_key", K::Main, {{"key", T::Text}}},
      {"cmd_save_device", K::Main, {{"device", T::OptionalText}}},
      {"cmd_save_lang", K::Main, {{"lang", T::Text}}},
      {"cmd_save_mute", K::Main, {{"mute", T::Bool}}},
      {"cmd_save_onboarding_config", K::Main, {{"cfg", T::OnboardingConfig}}},
      {"cmd_save_onboarding_step", K::Main, {{"step", T::U32}}},
      {"cmd_save_pill_position", K::Main, {}},
      {"cmd_save_stt_model", K::Main, {{"model", T::Text}}},
      {"cmd_show_pill", K::Main, {}},
      {"cmd_start_fn_trial", K::Main, {}},
      {"cmd_start_key_capture", K::Async, {}},
      {"cmd_start_mic_capture", K::Main, {{"device", T::OptionalText}}},
      {"cmd_start_mic_test", K::Main, {{"device", T::OptionalText}}},
      {"cmd_stop_key_capture", K::Main, {}},
      {"cmd_stop_mic_capture", K::Main, {}},
      {"cmd_stop_mic_test", K::Main, {}},
      {"cmd_stop_recording", K::Main, {}},
      {"cmd_sync_dictionary_pull", K::Main, {}},
      {"cmd_take_setup_completed_notice", K::Main, {}},
      {"cmd_toggle_autostart", K::Main, {{"enabled", T::OptionalBool}}},
      {"cmd_toggle_dictionary_entry", K::Main, {{"term", T::Text}}},
  };
  return registry;
}

nlohmann::ordered_json config_payload(const config::Config& config) {
  // Built in alphabetical order, which the members keep on their way to the page.
  Value payload;
  // Indexing a null value turns it into an object and creates the member, so the sections need no
  // setup. Their order is the order of these assignments, and a new member belongs at its
  // alphabetical place.
  payload["api"]["model"] = config.api.model;
  payload["api"]["server_url"] = config.api.server_url;
  payload["behavior"]["activation_key"] = config.behavior.activation_key;
  // Without a chosen device the member is still present, as null. Both branches are wrapped in
  // `Value` to give the conditional one type.
  payload["behavior"]["input_device"] =
      config.behavior.input_device ? Value(*config.behavior.input_device) : Value(nullptr);
  payload["behavior"]["language"] = config.behavior.language;
  payload["behavior"]["mute_on_recording"] = config.behavior.mute_on_recording;
  payload["keyboard"]["default_activation_key"] = config::default_activation_key_public();
  payload["keyboard"]["uses_altgr"] = false;
  return payload;
}

std::string not_available(std::string_view command) {
  return fmt::format("{} is not available yet in this build", command);
}

// Adapts a function that returns its result to the callback form of a command body, so it answers
// before the body returns. A body that must answer later, or not at all, has to be written as a
// `CommandBody` directly.
CommandBody answering(std::function<Result<Value>(const ArgReader&)> fn) {
  return [fn = std::move(fn)](const ArgReader& args, const Answer& answer) { answer(fn(args)); };
}

CommandBody answering_null(std::function<void(const ArgReader&)> fn) {
  return [fn = std::move(fn)](const ArgReader& args, const Answer& answer) {
    // The null goes out only after `fn` returns; if it throws, the handler in `run` supplies the
    // answer instead.
    fn(args);
    answer(Value(nullptr));
  };
}

// Replaces the body of a command already in the registry; an unknown name is an error and adds
// nothing. The table is changed without a lock here, so this must not overlap with `dispatch`.
Status CommandDispatcher::provide(std::string_view name, CommandBody body) {
  auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& entry) { return entry.first->name == name; });
  if (it == table_.end()) return Err(fmt::format("no command named {}", name));
  it->second = std::move(body);
  return {};
}

// The bodies capture `this`, so the dispatcher must stay at one address once built. `s_` is filled
// before the loop because `body_of` tests some of the services while choosing a body.
CommandDispatcher::CommandDispatcher(CommandServices services) : s_(std::move(services)) {
  for (const auto& info : command_registry()) table_.emplace_back(&info, body_of(info.name));
}

// False means the name is unknown and `answer` will not be called, so the caller has to respond
// itself. True means only that the command was taken on; its failure arrives through `answer`.
bool CommandDispatcher::dispatch(std::string_view name, const nlohmann::json& args, Answer answer) {
  auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& entry) { return entry.first->name == name; });
  if (it == table_.end()) return false;
  const CommandInfo& info = *it->first;
  // The page hears once per call, whatever the body does: a second answer is dropped.
  answer = [answered = std::make_shared<std::atomic<bool>>(false), inner = std::move(answer)](Result<Value> result) {
    // `exchange` returns the previous flag, so only the first call sees false and passes. The flag
    // is shared because copies of this callable must count as one: when a body answers and then
    // throws, the error answer from `run` is dropped here.
    if (!answered->exchange(true)) inner(std::move(result));
  };
  if (info.kind == CommandKind::Async && s_.tasks) {
    // The body and arguments are copied, since the caller's arguments may be gone and `provide`
    // may have swapped the body by the time the task runs. `info` can stay a reference because the
    // registry is permanent, but `this` must outlive the queued tasks.
    s_.tasks->post([this, &info, body = it->second, args, answer = std::move(answer)] { run(info, body, args, answer); });
  } else {
    // An async command without a task queue also ends up here and blocks the caller until its body
    // returns.
    run(info, it->second, args, answer);
  }
  return true;
}

void CommandDispatcher::run(const CommandInfo& info, const Body& body, const nlohmann::json& args,
                            const Answer& answer) const {
  // The reader lives only for this call and refers to `args`, so a body that answers later must
  // copy the values it needs and not keep the reader.
  ArgReader reader(info.name, args);
  for (const auto& param : info.params) {
    if (auto read = reader.check(param.key, param.type); !read.ok()) {
      // The first bad argument ends the call, and the body never starts with partly valid input.
      answer(Err(read.error()));
      return;
    }
  }
  // Exceptions stop here and become error answers, so one failing body does not take down the
  // calling thread or the task queue.
  try {
    body(reader, answer);
  } catch (const std::exception& e) {
    LOG_ERROR("Command {} failed: {}", info.name, e.what());
    answer(Err(e.what()));
  } catch (...) {
    LOG_ERROR("Command {} failed: unknown exception", info.name);
    answer(Err(fmt::format("Command {} failed", info.name)));
  }
}

// Chooses the body for one name while the table is being built. Branches that also test a service
// are skipped when it is unset and fall to the last return; setting the service afterwards does
// not change the choice, so such a command then needs `provide`.
CommandDispatcher::Body CommandDispatcher::body_of(std::string_view name) const {
  // Bodies that answer with a value; the arguments were read and checked before.
  const auto simple = answering;

  if (name == "cmd_login") {
    // The configuration is loaded on each call, so a login uses the settings as they are then.
    return simple([this](const ArgReader&) { return from_status(s_.start_login(config::load_config())); });
  }
  if (name == "cmd_open_url") {
    return simple([this](const ArgReader& args) -> Result<Value> {
      auto url = args.text("url");
      if (!url.ok()) return Err(url.error());
      // A view into `url`, which stays alive until the opener returns.
      const std::string_view text = *url;
      if (!text.starts_with("https://") && !text.starts_with("http://") && !text.starts_with("mailto:")) {
        return Err("Only http(s) URLs are allowed");
      }
      return from_status(s_.opener->open(text));
    });
  }
  if (name == "cmd_get_config") {
    return simple([](const ArgReader&) -> Result<Value> { return config_payload(config::load_config()); });
  }
  if (name == "cmd_restart_app") {
    // Written as a plain body because the `simple` wrapper would always send an answer, even on
    // success.
    return [this](const ArgReader&, const Answer& answer) {
      LOG_INFO("App restart requested from onboarding");
      // On success the process is replaced and the page never hears back.
      auto restarted = s_.restart();
      if (!restarted.ok()) answer(Err(restarted.error()));
    };
  }
  if (name == "cmd_get_platform") {
    return simple([](const ArgReader&) -> Result<Value> { return Value("macos"); });
  }
  if (name == "cmd_get_languages") {
    return simple([](const ArgReader&) -> Result<Value> {
      // Starting from an explicit array keeps the answer an array even with no languages. Each
      // element is itself a two-string array, the code first and the native name second.
      Value pairs = Value::array();
      for (const auto& language : i18n::SUPPORTED_LANGUAGES) {
        pairs.push_back({std::string(language.code), std::string(language.native_name)});
      }
      return pairs;
    });
  }
  if (name == "cmd_get_os_language") {
    return simple([](const ArgReader&) -> Result<Value> {
      auto language = config::detect_os_language();
      return language ? Value(*language) : Value(nullptr);
    });
  }
  if (name == "cmd_stop_key_capture") {
    return simple([this](const ArgReader&) {
      s_.stop_key_capture();
      return null_answer();
    });
  }
  if (name == "cmd_check_accessibility") {
    return simple([this](const ArgReader&) -> Result<Value> { return Value(s_.check_accessibility()); });
  }
  if (name == "cmd_open_system_settings") {
    return simple([this](const ArgReader& args) {
      auto pane = args.text("pane");
      // The type is spelled out so that both returns of this lambda deduce the same one; a bare
      // `Err` would not match the result of `from_status`.
      if (!pane.ok()) return Result<Value>(Err(pane.error()));
      return from_status(s_.permissions->open_system_settings(*pane));
    });
  }
  if (name == "cmd_request_accessibility") {
    return simple([this](const ArgReader&) {
      s_.permissions->request_accessibility();
      return null_answer();
    });
  }
  if (name == "cmd_clear_transcript_log") {
    return simple([this](const ArgReader&) {
      // Both records have to go: clearing only the disk would leave the old entries on the Logs
      // page, and clearing only memory would bring them back at the next reload.
      transcript_log::clear_log();
      s_.shared->activity_log.clear();
      return null_answer();
    });
  }
  if (name == "cmd_get_transcript_log_size") {
    return simple([](const ArgReader&) -> Result<Value> { return Value(transcript_log::log_size_bytes()); });
  }
  if (name == "cmd_take_setup_completed_notice") {
    return simple([](const ArgReader&) -> Result<Value> {
      // Reads and resets the flag in one step, so when two pages ask at once only one of them is
      // told true.
      const bool notice = SETUP_COMPLETED_NOTICE.exchange(false);
      LOG_INFO("Dashboard took setup-completed notice: {}", notice);
      return Value(notice);
    });
  }
  if (name == "cmd_finish_onboarding" && s_.finish_onboarding) {
    return simple([this](const ArgReader&) {
      s_.finish_onboarding();
      return null_answer();
    });
  }
  if (name == "cmd_save_onboarding_config" && s_.save_onboarding_config) {
    return simple([this](const ArgReader& args) {
      // `run` has already checked this argument; it is read again here to get the value.
      auto cfg = args.onboarding_config("cfg");
      if (!cfg.ok()) return Result<Value>(Err(cfg.error()));
      s_.save_onboarding_config(*cfg);
      return null_answer();
    });
  }
  if (name == "cmd_stop_recording" && s_.dictation) {
    return simple([this](const ArgReader&) {
      s_.dictation->cmd_stop_recording();
      return null_answer();
    });
  }
  if (name == "cmd_cancel_recording" && s_.dictation) {
    return simple([this](const ArgReader&) {
      s_.dictation->cancel_recording();
      return null_answer();
    });
  }
  if (name == "cmd_get_activity_log") {
    return simple([this](const ArgReader&) -> Result<Value> {
      return to_json(s_.shared->activity_log.entries());
    });
  }
  // The fallback for every registered command without a body above, such as cmd_get_usage, until
  // `provide` replaces it. The name is copied because the body outlives this call. Arguments are
  // still checked first, so cmd_save_lang without `lang` reports the missing key and not this
  // text.
  return simple([command = std::string(name)](const ArgReader&) -> Result<Value> {
    return Err(not_available(command));
  });
}

}  // namespace tavrine::app
