#pragma once
// Starting helper programs (xdg-open, desktop settings tools) without a shell and without
// waiting for them: the arguments reach the program exactly as given, and a helper thread
// reaps it, so no zombie is left behind however long it runs.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavrine {

// Runs on the reaping thread with the program's wait status.
using ExitHandler = std::function<void(int wait_status)>;

// Starts argv[0], looked up on PATH, with `argv` as its arguments. Fails with
// "<program>: <system error>" when the program cannot be started (missing, not executable).
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, ExitHandler on_exit = {});

// Whether a process with this id exists (of any user).
bool process_alive(pid_t pid);

}  // namespace tavrine
