#pragma once
// The program to start again on restart and at login. An installed copy lives in a
// version folder under its prefix and is reached through "<prefix>/current/bin/tavrine",
// which an update re-points; running /proc/self/exe there would start the old version
// again. A build tree has no such link and runs its own executable.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavrine::shell {

std::filesystem::path choose_launcher(const std::filesystem::path& self_exe,
                                      const std::function<bool(const std::filesystem::path&)>& exists);
std::filesystem::path launcher_path();

// The arguments for the new process: ours without the links already handled.
std::vector<std::string> restart_args(const std::vector<std::string>& args, std::string_view scheme);

// Replaces the process with the launcher; returns only on failure.
Status exec_launcher(const std::vector<std::string>& args);
// Replaces the process with `program`; returns only on failure.
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tavrine::shell
