// The program users start. A launch while a copy already runs only passes its links (or a
// reopen) to it, and should not pay for loading the toolkit and the web engine to do so:
// this front links none of them. In every other case it replaces itself with the full
// program beside it, with the same arguments and process id; that one claims the instance
// again itself, so a launch racing with another stays safe.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "shell/identity_config.h"
#include "shell/instance_client.h"
#include "shell/instance_message.h"

namespace {

using namespace tavrine;

// Beyond this the running copy is busy or stuck; the full program then waits with its own
// patience and says so.
constexpr auto kPromptAnswer = std::chrono::milliseconds(400);

bool handed_over(const std::vector<std::string>& args) {
  // Options ("--version", "--test-inject", …) are the full program's to handle.
  for (const auto& a : args)
    if (!a.empty() && a.front() == '-') return false;
  const auto dir = paths::runtime_dir();
  if (!shell::is_private_dir(dir)) return false;
  const std::string scheme = shell::identity_config::kUrlScheme;
  const shell::InstanceMessage message{shell::links_in_args(args, scheme)};
  return shell::hand_over_once(dir / "instance.sock", message, std::chrono::steady_clock::now() + kPromptAnswer)
      .outcome.ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) return 127;
  try {
    if (handed_over(std::vector<std::string>(argv + 1, argv + argc))) return 0;
  } catch (const std::exception&) {
    // Out of memory or the like: the full program copes or reports it.
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "tavrine: cannot tell where this program lives: %s\n", ec.message().c_str());
    return 127;
  }
  const auto full = (self.parent_path() / paths::kFullProgram).string();
  ::execv(full.c_str(), argv);
  std::fprintf(stderr, "tavrine: cannot start %s: %s\n", full.c_str(), std::strerror(errno));
  return 127;
}
