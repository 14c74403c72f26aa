#pragma once
// The shell as the benches run it: no log file, and the loop goes on when a window closes.
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "shell/linux/gtk_app.h"

namespace tavrine::bench {

inline Result<std::unique_ptr<shell::GtkAppHandle>> create_bench_shell(const shell::PackagedContext& context,
                                                                      shell::CommandTable commands) {
  shell::ShellConfig config;
  config.context = &context;
  config.start_logging = false;
  config.commands = std::move(commands);
  config.on_run_event = [](shell::AppHandle&, shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::ExitRequested) ev.prevent_exit = true;
  };
  return shell::GtkAppHandle::create(std::move(config));
}

// Runs the default main context until `done` holds or `limit` has passed; whether it held.
inline bool pump_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// A command that answers `value` at once, as a canned stand-in for the program's own.
inline void answer_with(shell::CommandTable& table, std::string_view name, nlohmann::ordered_json value) {
  table.add(std::string(name), [value = std::move(value)](shell::Invocation& inv) { inv.responder.resolve(value); });
}

}  // namespace tavrine::bench
