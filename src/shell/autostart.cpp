/*
 * Writes, reads, repairs and removes the desktop entry that starts the program at login.
 * desktop_exec_arg and desktop_exec_args convert between program arguments and the quoted, escaped
 * Exec value; for_each_line and key_line serve the readers and with_autostart_exec, which swaps
 * the Exec line and keeps the other lines. The functions that take an entry path build on these.
 * Writing, removing and the check with its repair share one mutex; autostart_enabled_at reads
 * without it.
 */
#include "shell/autostart.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "base/paths.h"

namespace tavrine::shell {
namespace {

constexpr std::string_view kMainGroup = "[Desktop Entry]";
constexpr std::size_t kMaxEntryBytes = 1 << 20;

// One process writes the entry from more than one thread (the start-up check, the switch);
// a check that read the entry before the switch removed it must not write it back.
std::mutex& entry_mutex() {
  static std::mutex m;
  return m;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool exec_reserved(char c) {
  // strchr also finds the terminating null when asked for '\0', hence the second test.
  return std::strchr(" \t\n\r\"'\\><~|&;$*?#()`", c) != nullptr && c != '\0';
}

// The key file's string escapes, applied last when writing.
std::string escape_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // key_line trims blanks after the '=', so a leading space survives only when written as "\s".
  if (out.starts_with(' ')) out.replace(0, 1, "\\s");
  return out;
}

std::string unescape_string_value(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:  // not a string escape: left for the Exec quoting
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

// A line of the entry: the key of a "key=value" line, and its value.
struct KeyLine {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyLine> key_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#' || line.front() == '[') return std::nullopt;
  // Only the first '=' splits, so a value may hold more: "Exec=env A=1 app" gives "env A=1 app".
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return KeyLine{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

// Calls `each(line, in_main_group)` for every line without its line break, header lines included.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Updated before the call, so the main header line itself already counts as inside its group;
    // with_autostart_exec relies on this to find its insert point.
    if (trim(line).starts_with('[')) in_main_group = trim(line) == kMainGroup;
    each(line, in_main_group);
  }
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored in favour of .config in the home folder. Without a home
  // folder either, the empty path tells the callers that there is no place for an entry.
  if (config && *config == '/') base = config;
  else if (auto home = paths::home_dir(); !home.empty()) base = home / ".config";
  else return {};
  return base / "autostart" / "tavrine.desktop";
}

// Works in two layers, Exec quoting first and string escapes on the result. For /opt/my $app the
// space forces quotes and the '$' gets a backslash, which the second layer doubles: "/opt/my
// \\$app". An empty argument becomes "".
std::string desktop_exec_arg(std::string_view arg) {
  bool quote = arg.empty();
  std::string quoted;
  for (char c : arg) {
    // A single '%' starts a field code in an Exec value, so a literal one is doubled.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (exec_reserved(c)) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  if (quote) quoted = "\"" + quoted + "\"";
  // Unquoted, no character needing a backslash is left.
  return escape_string_value(quoted);
}

// Undoes desktop_exec_arg in reverse order: string escapes first, then quoting, splitting at
// blanks outside quotes. An unclosed quote gives nullopt, an empty value an empty list.
std::optional<std::vector<std::string>> desktop_exec_args(std::string_view value) {
  const std::string s = unescape_string_value(value);
  std::vector<std::string> args;
  std::string arg;
  bool in_arg = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_arg) args.push_back(std::move(arg));
      arg.clear();
      in_arg = false;
      continue;
    }
    // Set before any quote is read, so "" counts as an argument although arg stays empty.
    in_arg = true;
    if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      arg += '%';
      ++i;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == s.size()) return std::nullopt;
        if (s[i] == '"') break;
        // Inside double quotes a backslash is dropped only before ", `, $ or another backslash;
        // elsewhere it stays.
        if (s[i] == '\\' && i + 1 < s.size() && std::strchr("\"`$\\", s[i + 1]) && s[i + 1] != '\0') ++i;
        else if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
        arg += s[i];
      }
    } else if (c == '\'') {
      const auto end = s.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      arg.append(s, i + 1, end - i - 1);
      i = end;
    } else if (c == '\\' && i + 1 < s.size()) {
      arg += s[++i];
    } else {
      arg += c;
    }
  }
  if (in_arg) args.push_back(std::move(arg));
  return args;
}

std::optional<std::string> autostart_entry_program(std::string_view entry_text) {
  // Of repeated keys the last counts, as in the desktop's own reader.
  std::optional<std::string> program;
  for_each_line(entry_text, [&](std::string_view line, bool in_main_group) {
    auto kv = in_main_group ? key_line(line) : std::nullopt;
    if (!kv || kv->key != "Exec") return;
    auto args = desktop_exec_args(kv->value);
    // A value that cannot be parsed, or is empty, resets program, so an earlier good Exec line
    // does not stay in force.
    program = args && !args->empty() ? std::optional<std::string>(args->front()) : std::nullopt;
  });
  return program;
}

// Replaces each Exec line of the main group, repeated ones too; those of other groups keep their
// own commands.
std::string with_autostart_exec(std::string_view entry_text, const std::filesystem::path& launcher) {
  const std::string exec = "Exec=" + desktop_exec_arg(launcher.string());
  std::string out;
  std::optional<std::size_t> after_header;
  bool has_exec = false;
  for_each_line(entry_text, [&](std::string_view line, bool in_main_group) {
    auto kv = in_main_group ? key_line(line) : std::nullopt;
    if (kv && kv->key == "Exec") {
      out += exec;
      // Lines arrive with the '\r' of a CRLF ending still on them, so the new line takes it over.
      if (line.ends_with('\r')) out += '\r';
      has_exec = true;
    } else {
      out += line;
    }
    out += '\n';
    if (in_main_group && !after_header) after_header = out.size();
  });
  // A last line without a line break keeps it that way.
  if (!entry_text.empty() && !entry_text.ends_with('\n')) out.pop_back();
  if (!after_header) {
    // Not an entry of the desktop's: its lines stay as they are, ours follows.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    return out + autostart_entry(launcher);
  }
  if (!has_exec) {
    // When the header is the last line and has no line break, the pop_back above left out one
    // shorter than the recorded offset. Restoring the break makes the offset valid for the insert.
    if (*after_header > out.size()) out += '\n';
    out.insert(*after_header, exec + "\n");
  }
  return out;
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
  bool enabled = true;
  for_each_line(text, [&](std::string_view line, bool in_main_group) {
    auto kv = in_main_group ? key_line(line) : std::nullopt;
    if (!kv) return;
    if (kv->key == "Hidden" && kv->value == "true") enabled = false;
    if (kv->key == "X-GNOME-Autostart-enabled" && kv->value == "false") enabled = false;
  });
  return enabled;
}

Status enable_autostart_at(const std::filesystem::path& entry, const std::filesystem::path& launcher) {
  if (entry.empty()) return Err("no home folder for the autostart entry");
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return Err("cannot create " + entry.parent_path().string() + ": " + ec.message());
  std::lock_guard lock(entry_mutex());
  return fs::atomic_write(entry, autostart_entry(launcher), 0644);
}

Status disable_autostart_at(const std::filesystem::path& entry) {
  // Without a place for an entry there is nothing to remove, so this succeeds where enabling
  // fails.
  if (entry.empty()) return {};
  std::lock_guard lock(entry_mutex());
  return fs::remove_file(entry);
}

Result<bool> autostart_enabled_at(const std::filesystem::path& entry) {
  std::error_code ec;
  if (entry.empty() || !std::filesystem::exists(entry, ec)) return false;
  auto text = fs::read_file(entry, kMaxEntryBytes);
  if (!text) return Err(text.error());
  return autostart_entry_enabled(*text);
}

ExecCheck ensure_autostart_exec_at(const std::filesystem::path& entry, const std::filesystem::path& launcher) {
  using O = ExecCheck::Outcome;
  std::lock_guard lock(entry_mutex());
  struct stat st{};
  // stat follows links, so a dangling link counts as missing, and the mode read here is that of
  // the link's target.
  if (entry.empty() || ::stat(entry.c_str(), &st) != 0) return {O::Missing, {}};
  auto text = fs::read_file(entry, kMaxEntryBytes);
  if (!text) return {O::Unreadable, text.error()};
  // An entry without a usable program compares unequal and is repaired too. Only the first
  // argument is compared, so further arguments behind the right program are left alone.
  if (autostart_entry_program(*text) == launcher.string()) return {O::Correct, {}};
  // The entry keeps its mode; a user may have made it private.
  const mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;
  if (auto written = fs::atomic_write(entry, with_autostart_exec(*text, launcher), mode); !written)
    return {O::NotWritten, written.error()};
  return {O::Fixed, {}};
}

std::vector<std::filesystem::path> remove_stale_autostart_temp_files(const std::filesystem::path& entry) {
  if (entry.empty()) return {};
  const std::string name = entry.filename().string();
  auto removed = fs::remove_stale_temp_files(entry.parent_path(), name);
  // Where write_target names another file than entry, the folder of that file is swept as well,
  // for leftovers carrying its name.
  if (const auto target = fs::write_target(entry); target != entry) {
    auto beside = fs::remove_stale_temp_files(target.parent_path(), target.filename().string());
    removed.insert(removed.end(), beside.begin(), beside.end());
  }
  return removed;
}

}  // namespace tavrine::shell
