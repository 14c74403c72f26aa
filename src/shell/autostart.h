#pragma once
// Start at login through the XDG autostart folder: an entry named after the product that
// runs this installation's launcher. It counts as enabled when it exists and neither hides
// itself nor carries the desktop's "off" key, so an "off" set in the desktop's own startup
// tool is respected.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrine::shell {

// $XDG_CONFIG_HOME/autostart/tavrine.desktop, else ~/.config/autostart/tavrine.desktop;
// empty when there is no home folder to put it in.
std::filesystem::path autostart_entry_path();

std::string autostart_entry(const std::filesystem::path& launcher);
bool autostart_entry_enabled(std::string_view entry_text);
// One argument of an Exec line as it stands in the file: quoted as Exec requires when it
// holds a reserved character, then escaped as any string value ("\\" and "\n"), so that
// a literal backslash takes four.
std::string desktop_exec_arg(std::string_view arg);
// The arguments of an Exec value as it stands in the file: the string escapes undone, then
// the quoting; "%%" gives "%", other field codes stay as they are. Nothing for a value with
// an open quote.
std::optional<std::vector<std::string>> desktop_exec_args(std::string_view value);
// The program the entry's Exec line runs, if it has one.
std::optional<std::string> autostart_entry_program(std::string_view entry_text);
// The entry with every Exec line of its main group running `launcher` and all other lines
// as they were; an entry without one gets it, one without a main group gets ours after
// its own lines.
std::string with_autostart_exec(std::string_view entry_text, const std::filesystem::path& launcher);

Status enable_autostart_at(const std::filesystem::path& entry, const std::filesystem::path& launcher);
Status disable_autostart_at(const std::filesystem::path& entry);
Result<bool> autostart_enabled_at(const std::filesystem::path& entry);

// The check of an existing entry at start-up and after switching start at login on: its
// Exec line must run `launcher`. Only the Exec line is rewritten (atomically, through a link
// the user owns); a missing entry is left missing and the desktop's own enable key is never
// written, so an "off" set in the desktop's startup tool survives.
struct ExecCheck {
  enum class Outcome {
    Missing,     // nothing at the entry's place
    Correct,     // already runs the launcher; nothing written
    Fixed,       // Exec rewritten
    Unreadable,  // the entry is there but could not be read
    NotWritten,  // the new entry could not be written
  };
  Outcome outcome = Outcome::Missing;
  std::string error;
};
ExecCheck ensure_autostart_exec_at(const std::filesystem::path& entry, const std::filesystem::path& launcher);

// Removes the temporary files that a writer of the entry killed mid-write left beside it
// (or beside the file a link of the user's points to). Answers the files removed.
std::vector<std::filesystem::path> remove_stale_autostart_temp_files(const std::filesystem::path& entry);

}  // namespace tavrine::shell
