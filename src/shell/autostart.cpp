#include "shell/autostart.h"

#include <cstdlib>
#include <system_error>

#include "base/fs.h"
#include "base/paths.h"

namespace tavrine::shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && *config == '/') base = config;
  else base = paths::home_dir() / ".config";
  return base / "autostart" / "tavrine.desktop";
}

std::string desktop_exec_arg(std::string_view arg) {
  std::string escaped;
  bool quote = arg.empty();
  for (char c : arg) {
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      escaped += '\\';
      quote = true;
    }
    if (c == ' ' || c == '\t' || c == '\'' || c == '>' || c == '<' || c == '~' || c == '|' || c == '&' || c == ';' ||
        c == '*' || c == '?' || c == '#' || c == '(' || c == ')')
      quote = true;
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string autostart_entry(const std::filesystem::path& launcher) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=tavrine\n"
         "Comment=Voice-to-Text Desktop Input Tool\n"
         "Exec=" + desktop_exec_arg(launcher.string()) + "\n"
         "Icon=tavrine\n"
         "Terminal=false\n"
         "NoDisplay=false\n";
}

bool autostart_entry_enabled(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Status enable_autostart_at(const std::filesystem::path& entry, const std::filesystem::path& launcher) {
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return Err("cannot create " + entry.parent_path().string() + ": " + ec.message());
  return fs::atomic_write(entry, autostart_entry(launcher), 0644);
}

Status disable_autostart_at(const std::filesystem::path& entry) { return fs::remove_file(entry); }

Result<bool> autostart_enabled_at(const std::filesystem::path& entry) {
  std::error_code ec;
  if (!std::filesystem::exists(entry, ec)) return false;
  auto text = fs::read_file(entry, 1 << 20);
  if (!text) return Err(text.error());
  return autostart_entry_enabled(*text);
}

}  // namespace tavrine::shell
