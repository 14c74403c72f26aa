#pragma once
// The application's start-up and run loop: the process is prepared in a fixed order (crash
// hook, system output, transcript log, recorder, settings and shared state), then the shell
// takes the main thread. Also the run-event handler that keeps the process alive when its
// windows close.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/single_instance.h"

namespace tavrine::app {

struct RunSeams {
  std::function<Result<std::unique_ptr<audio::AudioRecorder>>()> create_recorder = [] {
    return audio::AudioRecorder::create();
  };
  std::FILE* err = stderr;  // where "Fatal: ..." goes
  // How long a second launch waits for the running copy to take its message.
  std::chrono::milliseconds instance_patience = shell::kInstancePatience;
};

// `args` is the whole command line. Answers the exit status: 1 when the recorder or the
// shell cannot be created, or when a running copy holds the instance but does not answer;
// 0 when a second launch handed over to the running process.
int run(const std::vector<std::string>& args, const RunSeams& seams = {});

// Exit requests are refused (the shell lets a restart through all the same); a window that
// goes away ends a key capture it started; a reopen shows the dashboard.
void handle_run_event(shell::AppHandle& app, shell::RunEvent& event);

}  // namespace tavrine::app
