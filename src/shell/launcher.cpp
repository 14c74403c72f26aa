/*
 * Works out which executable a restart should run and replaces the current process with it. The
 * path of the running executable is mapped to its front program, then to the "current" copy of the
 * install if there is one. The arguments are filtered separately, before the exec.
 */
#include "shell/launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "shell/instance_message.h"

namespace tavrine::shell {
namespace {
constexpr auto kLogTarget = "tavrine_lib::shell::process";
}

std::filesystem::path choose_launcher(const std::filesystem::path& self_exe,
                                      const std::function<bool(const std::filesystem::path&)>& exists) {
  const auto bin = self_exe.parent_path();
  if (bin.filename() == "bin") {
    // A user install keeps each version in <prefix>/versions/<v>; older copies sat in <prefix>/<v>.
    auto prefix = bin.parent_path().parent_path();
    // Both layouts lead to the same prefix: /opt/t/versions/1.2/bin/tavrine and
    // /opt/t/1.2/bin/tavrine each give /opt/t/current/bin/tavrine.
    if (prefix.filename() == "versions") prefix = prefix.parent_path();
    const auto candidate = prefix / "current" / "bin" / self_exe.filename();
    if (candidate != self_exe && exists(candidate)) return candidate;
  }
  return self_exe;
}

std::filesystem::path launcher_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, its own path still names the running executable.
  if (ec) return "/proc/self/exe";
  // Start again through the front program, as the user and the desktop entry do.
  return choose_launcher(paths::front_program(self), [](const std::filesystem::path& p) {
    std::error_code e;
    return std::filesystem::is_regular_file(p, e);
  });
}

// Keeps the order of what remains; a link left in would be delivered again by the new process.
std::vector<std::string> restart_args(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!is_link_of(a, scheme)) out.push_back(a);
  return out;
}

Status exec_launcher(const std::vector<std::string>& args) { return exec_program(launcher_path(), args); }

Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::string launcher = program.string();
  // argv only borrows its pointers, so launcher and args must stay unchanged until execv. The
  // program path becomes argv[0], hence args must not contain a program name.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launcher.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  LOG_INFO("Restarting: {}", launcher);
  // A successful exec discards this process's memory, along with any log lines still buffered in
  // it.
  log::flush();
  ::execv(launcher.c_str(), argv.data());
  return Err("exec " + launcher + ": " + std::strerror(errno));
}

}  // namespace tavrine::shell
