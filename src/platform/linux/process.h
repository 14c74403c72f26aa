#pragma once
// Starts a program without a shell and without waiting for it; a helper thread reaps it so
// no zombie is left. Fails when the program cannot be started (not found, not executable).
#include <string>
#include <vector>

#include "base/result.h"

namespace tavrine::platform::linux_process {

Status spawn_detached(const std::vector<std::string>& argv);

// The full path of `name` in the colon-separated `path_list`, or empty.
std::string find_on_path(const std::string& name, const std::string& path_list);

}  // namespace tavrine::platform::linux_process
