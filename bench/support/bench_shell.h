#pragma once
// The shell as the benches run it: no log file, and the loop goes on when a window closes.
#include <memory>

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

}  // namespace tavrine::bench
