#include "app/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "account/auth.h"
#include "account/config.h"
#include "account/stale_files.h"
#include "account/transcript_log.h"
#include "app/commands.h"
#include "app/crash_report.h"
#include "app/dictation.h"
#include "app/dictionary_commands.h"
#include "app/events.h"
#include "app/mic_commands.h"
#include "app/normal_flow.h"
#include "app/onboarding_commands.h"
#include "app/recorder.h"
#include "app/settings_commands.h"
#include "app/setup.h"
#include "app/sign_in.h"
#include "app/shared_state.h"
#include "app/shell_dictation_ui.h"
#include "app/task_pool.h"
#include "app/transcription.h"
#include "app/update_commands.h"
#include "app/window_commands.h"
#include "audio/recording_file.h"
#include "audio/vad.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scheduler.h"
#include "base/thread.h"
#include "base/url_opener.h"
#include "platform/audio_control.h"
#include "platform/injector.h"
#include "platform/key_monitor.h"
#include "platform/linux/linux_permissions.h"
#include "platform/permissions.h"
#include "shell/autostart.h"
#include "shell/embedded.h"
#include "shell/identity_config.h"
#include "shell/instance_message.h"
#include "shell/linux/gtk_app.h"
#include "shell/packaged_context.h"
#include "shell/single_instance.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

int fatal(std::FILE* err, std::string_view error) {
  // What went wrong before the log file was opened would otherwise never be seen.
  if (!log::started()) log::start({log::make_stderr_sink()});
  log::flush();
  std::fprintf(err, "Fatal: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(err);
  return 1;
}

// Everything that lives as long as the process. Threads started from here (key loop,
// workers, watchdogs) hold references to it and are never joined, so it is never destroyed.
struct Core {
  explicit Core(std::unique_ptr<audio::AudioRecorder> audio) : recorder(std::move(audio)) {}

  SharedState shared;
  WorkerRecorder recorder;
  ServiceTranscriber transcriber;
  ThreadPool tasks{kCommandWorkers};
  platform::permissions::LinuxPermissions permissions;
  shell::PackagedContext context;
  std::unique_ptr<shell::AppHandle> app;
  std::shared_ptr<ShellScreenInfo> screens;
  std::unique_ptr<ShellDictationUi> ui;
  std::unique_ptr<DictationMachine> dictation;
  std::unique_ptr<NormalFlow> flow;
  std::unique_ptr<WindowCommands> windows;
  std::unique_ptr<CommandDispatcher> commands;
  DeepLinkHandler on_deep_link;
};

// The page command table of the shell, answering through the dispatcher.
shell::CommandTable command_table(Core& core) {
  shell::CommandTable table;
  for (const auto& info : command_registry()) {
    table.add(std::string(info.name), [&core](shell::Invocation& call) {
      core.commands->dispatch(call.command, call.args, [responder = call.responder](Result<nlohmann::ordered_json> answer) {
        if (answer.ok()) responder.resolve(*answer);
        else responder.reject(answer.error());
      });
    });
  }
  return table;
}

// The parts that need the application handle, built once the shell exists and before its
// loop runs, so every command and the set-up find them.
void build_with_shell(Core& core) {
  shell::AppHandle& app = *core.app;
  core.screens = std::make_shared<ShellScreenInfo>(app);
  core.ui = std::make_unique<ShellDictationUi>(app, [&shared = core.shared] { return shared.state.get(); });
  core.dictation = std::make_unique<DictationMachine>(DictationDeps{
      core.shared, core.recorder, *core.ui, core.transcriber, platform::audio_control::audio_queue(),
      [](std::string_view text) { return platform::injector::inject_text(text); },
      [] { return audio::vad::take_unavailable_notice(); }});
  auto env = system_flow_env(app, *core.dictation);
  env.screens = core.screens;
  core.flow = std::make_unique<NormalFlow>(std::move(env));
  core.windows =
      std::make_unique<WindowCommands>(app, core.screens, [d = core.dictation.get()] { return d->state(); });

  CommandServices services;
  services.shared = &core.shared;
  services.dictation = core.dictation.get();
  services.tasks = &core.tasks;
  services.permissions = &core.permissions;
  services.opener = &system_url_opener();
  services.check_accessibility = [] { return platform::permissions::check_accessibility(); };
  services.stop_key_capture = [] { platform::key_monitor::stop_key_capture(); };
  services.start_login = [](const config::Config& config) { return auth::start_login(config); };
  services.restart = [&app] { return app.restart(); };
  core.commands = std::make_unique<CommandDispatcher>(std::move(services));

  WindowCommands& windows = *core.windows;
  auto provide = [&core](std::string_view name, std::function<void()> body) {
    auto provided = core.commands->provide(name, answering_null([body = std::move(body)](const ArgReader&) { body(); }));
    if (!provided.ok()) LOG_ERROR("{}", provided.error());
  };
  provide("cmd_show_pill", [&windows] { windows.show_pill(); });
  provide("cmd_resize_pill_idle", [&windows] { windows.show_pill(); });
  provide("cmd_resize_pill_hover", [&windows] { windows.resize_pill_hover(); });
  provide("cmd_save_pill_position", [&windows] { windows.save_pill_position(); });
  provide("cmd_reset_pill_position", [&windows] { windows.reset_pill_position(); });
  provide("cmd_open_dashboard", [&windows] { windows.open_dashboard(); });
  provide("cmd_open_dashboard_logs", [&windows] { windows.open_dashboard_logs(); });
  core.on_deep_link = install_account(app, core.shared, core.tasks, *core.commands, *core.flow, *core.ui);
  provide_mic_commands(*core.commands, app);
  provide_dictionary_commands(*core.commands, app, core.tasks);
  install_onboarding(*core.commands, app, core.shared, *core.flow, core.permissions);
  provide_update_commands(*core.commands, app, system_update_seams(app));
  provide_settings_commands(*core.commands, system_settings_deps(app, core.shared, core.tasks));
}

}  // namespace

int run(const std::vector<std::string>& args, const RunSeams& seams) {
  // The shell opens the log file; a settings or transcript failure before that is kept for it.
  log::hold_until_start();
  install_panic_hook();
  // The environment is written only here, while this is the one thread of the process.
  shell::set_rendering_environment();

  // A second launch hands its links (or a reopen) to the running process and leaves before
  // it touches anything the first one owns, such as the output's mute state.
  const std::string scheme = shell::identity_config::kUrlScheme;
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  auto claim = shell::claim_instance(paths::runtime_dir(), shell::InstanceMessage{shell::links_in_args(rest, scheme)},
                                     scheme, seams.instance_patience);
  std::unique_ptr<shell::InstanceServer> instance;
  if (claim.ok()) {
    if (claim->unanswered) {
      // Two copies would both record and paste, and each undo the other's mute.
      std::fprintf(seams.err,
                   "tavrine is already running but did not answer (%s). Not starting a second copy; "
                   "end the running one or try again.\n",
                   claim->unanswered->c_str());
      return 1;
    }
    if (!claim->primary) return 0;
    instance = std::move(claim->primary);
  } else {
    // Better a second copy than none at all.
    std::fprintf(seams.err, "tavrine: running without the single-instance lock: %s\n", claim.error().c_str());
  }

  // What a killed earlier run was writing stays behind for ever unless removed now, before
  // this run writes anything: partial copies of the settings and the token, cut-off recordings.
  account::remove_stale_temp_files();
  for (const auto& path : audio::remove_stale_recordings(paths::runtime_dir()))
    LOG_INFO("Removed the recording of a process that is gone: {:?}", path.string());
  for (const auto& path : fs::remove_stale_temp_files(paths::runtime_dir()))
    LOG_INFO("Removed a stale temporary file {:?}", path.string());
  for (const auto& path : shell::remove_stale_autostart_temp_files(shell::autostart_entry_path()))
    LOG_INFO("Removed a stale temporary file {:?}", path.string());

  // Undo a mute that a crashed or killed earlier run left behind.
  platform::audio_control::audio_queue().force_restore();
  transcript_log::prune_old_entries(30);

  auto audio_recorder = seams.create_recorder();
  if (!audio_recorder.ok()) {
    LOG_ERROR("Failed to initialize audio recorder: {}", audio_recorder.error());
    return fatal(seams.err, audio_recorder.error());
  }
  // Never destroyed: see Core.
  Core& core = *std::make_unique<Core>(std::move(*audio_recorder)).release();

  const config::Config startup = config::load_config();
  if (startup.behavior.input_device && !startup.behavior.input_device->empty()) {
    core.shared.selected_device.set(startup.behavior.input_device);
  }
  reload_activity_log_from_disk(core.shared.activity_log);

  // The packaged identity, settings and page assets are assembled on a helper thread with a
  // large stack, as the shell expects of its build step.
  auto helper = spawn_thread({"", kContextStack},
                             [&core] { core.context = shell::assemble_context(shell::frontend_assets()); });
  if (!helper.ok()) return fatal(seams.err, "unable to create thread with 8MiB stack");
  helper->join();

  shell::ShellConfig config;
  config.context = &core.context;
  config.commands = command_table(core);
  config.setup = [&core, startup](shell::AppHandle& app) {
    auto hooks = system_setup_hooks(app);
    hooks.on_deep_link = core.on_deep_link;
    return setup_app(app, startup, *core.flow, hooks, system_scheduler());
  };
  config.on_run_event = handle_run_event;
  config.on_exit_signal = [&core](int signal) { core.flow->quit(fmt::format("signal {}", signal)); };
  config.args = rest;
  config.instance = std::move(instance);
  config.start_logging = true;
  config.retained_events = {std::string(events::kStateChange)};

  auto app = shell::GtkAppHandle::create(std::move(config));
  if (!app.ok()) return fatal(seams.err, app.error());
  shell::GtkAppHandle& gtk = **app;
  core.app = std::move(*app);
  build_with_shell(core);
  return gtk.run();
}

}  // namespace tavrine::app
