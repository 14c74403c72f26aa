// Autostart entries over arbitrary bytes: the entry reader on any text, and the entry this
// program writes for any launcher path, on disk in a private home. Our own entry must read
// back as enabled and keep one key per line.
//
// Input layout: byte 0 picks the part; the rest is an entry text or a launcher path.
#include <cstdint>
#include <cstdlib>
#include <fstream>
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
    return 0;
  }

  // A path holds no NUL; a line break in one is left to the escaping of the Exec value.
  const std::string launcher(rest.substr(0, rest.find_first_of(std::string_view("\0\n", 2))));
  const std::string text = autostart_entry(launcher);
  require(autostart_entry_enabled(text));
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
