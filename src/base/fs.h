#pragma once
// Small file helpers. Writers never expose a half-written file: data goes to a temporary
// file in the same folder, is flushed to disk, and only then takes the final name.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle.h"
#include "base/result.h"

namespace tavrine::fs {

// An open regular file, or why there is none.
struct OpenedFile {
  enum class Failure { Ok, Missing, NotRegular, Refused };
  UniqueFd fd;
  Failure failure = Failure::Ok;
  std::string error;

  bool ok() const { return fd.valid(); }
};

// Opens `path` (links followed) and accepts only a regular file. The open itself never
// blocks: a FIFO, a terminal or a device in the file's place would otherwise hang the caller
// for ever. The descriptor is switched back to blocking I/O before it is handed out.
OpenedFile open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// The whole file, or an error when it is missing, unreadable, not a regular file or larger
// than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The rest of a file opened by `open_regular`; `path` only names it in errors.
Result<std::string> read_open_file(int fd, const std::filesystem::path& path, std::size_t max_bytes);

// Where a write to `path` goes: `path` itself, or, when it is a symbolic link the user owns
// (people keep their settings in a repository and link them), the file the link chain ends
// at. A chain with a link of someone else's is not followed: the write replaces `path`.
std::filesystem::path write_target(const std::filesystem::path& path);

// Replaces `path` atomically with `data` (temp file, fsync, rename, fsync of the folder).
// A link the user owns is followed (see `write_target`) and its target replaced, never
// when the target is something other than a regular file.
// The new file gets `mode`, also when it replaces an existing one. The temporary file is
// `temp_name` in the same folder when one is given (created exclusively, so a file already
// there under that name fails the write and is left alone), else a fresh hidden name.
Status atomic_write(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600,
                    std::string_view temp_name = {});

// Creates `path` with `data` only when nothing exists there yet; never replaces a file.
// Answers true when this call created it, false when it already existed. `temp_name` as
// for `atomic_write`.
Result<bool> create_if_absent(const std::filesystem::path& path, std::string_view data,
                              mode_t mode = 0600, std::string_view temp_name = {});

// Whether a folder may be a symbolic link: never for folders whose place must not move
// (the runtime folder), or when the user owns the link (a product folder kept elsewhere).
enum class Links { Refuse, FollowOwn };

// Creates the folder (and its parents) and makes the folder itself private (0700).
Status ensure_private_dir(const std::filesystem::path& path, Links links = Links::Refuse);

// Renames `path` to `path` + `suffix`, or to `path` + `suffix` + ".2", ".3"… when that name is
// taken: a file kept aside earlier is never replaced. Answers the new name.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view suffix);

// True when `pid_digits` is a process id in decimal and no such process runs: the writer that
// put it into a file name is gone.
bool writer_gone(std::string_view pid_digits);

// Removes the user's own regular files in `folder` (links and others' files are left alone)
// for which `stale(name, status)` holds. Answers the files removed.
std::vector<std::filesystem::path> remove_own_files_if(
    const std::filesystem::path& folder, const std::function<bool(const std::string&, const struct stat&)>& stale);

// Removes our own temporary files in `folder` that no process is writing any more: those
// whose name carries the id of a process that is gone (`atomic_write`'s, the settings
// writer's and the transcript prune's), and the unnumbered ones of older versions once they
// are a minute old. Only regular files of the user are touched. A non-empty `for_file` limits
// the sweep to the temporary files of that one file name. Answers the files removed.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& folder,
                                                           std::string_view for_file = {});

// Unlinks `path`; a missing file is not an error.
Status remove_file(const std::filesystem::path& path);

}  // namespace tavrine::fs
