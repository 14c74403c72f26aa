// Autostart entries over arbitrary bytes: the entry reader on any text, and the entry this
// program writes for any launcher path, on disk in a private home. Our own entry must read
// back as enabled, keep one key per line and run that path; the check of the Exec line on any
// entry must leave it running the launcher without changing whether it is enabled.
//
// Input layout: byte 0 picks the part; the rest is an entry text or a launcher path.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "require.h"
#include "fuzz_home.h"
#include "shell/autostart.h"

namespace {
using namespace tavrine::shell;

using tavrine::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrine::fuzz::private_home();
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto entry = autostart_entry_path();

  if (data[0] & 1) {
    const bool enabled = autostart_entry_enabled(rest);
    std::filesystem::create_directories(entry.parent_path());
    std::ofstream(entry, std::ios::binary | std::ios::trunc).write(rest.data(), static_cast<std::streamsize>(rest.size()));
    auto on_disk = autostart_enabled_at(entry);
    require(on_disk.ok() && *on_disk == enabled);
    const std::string launcher = "/home/u/.local/opt/tavrine/current/bin/tavrine";
    const auto check = ensure_autostart_exec_at(entry, launcher);
    require(check.outcome == ExecCheck::Outcome::Correct || check.outcome == ExecCheck::Outcome::Fixed);
    const std::string fixed = with_autostart_exec(rest, launcher);
    require(autostart_entry_program(fixed) == launcher);
    require(autostart_entry_enabled(fixed) == enabled);
    require(with_autostart_exec(fixed, launcher) == fixed);
    return 0;
  }

  // A path holds no NUL.
  const std::string launcher(rest.substr(0, rest.find('\0')));
  const std::string text = autostart_entry(launcher);
  require(autostart_entry_enabled(text));
  require(autostart_entry_program(text) == launcher);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  require(lines == 9 && text.back() == '\n');
  require(enable_autostart_at(entry, launcher).ok());
  auto on_disk = autostart_enabled_at(entry);
  require(on_disk.ok() && *on_disk);
  require(disable_autostart_at(entry).ok());
  auto gone = autostart_enabled_at(entry);
  require(gone.ok() && !*gone);
  return 0;
}
