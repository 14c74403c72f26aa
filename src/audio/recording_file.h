#pragma once
// The temporary file of one recording. It lives in a private folder (0700, ours), is
// created exclusively without following links and is readable by the user only, so
// neither another user nor a planted symlink can reach the voice recording.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/handle.h"
#include "base/result.h"

namespace tavrine::audio {

// The folder for recordings: the private runtime folder of the product.
std::filesystem::path default_recording_folder();

// Creates `folder` (parents must exist) or checks an existing one: a real folder owned by
// this user, made 0700.
Status ensure_private_folder(const std::filesystem::path& folder);

// "tavrine_rec_<pid>_<ms>.ogg".
std::string recording_file_name(std::uint64_t pid, std::uint64_t unix_ms);

// Removes the recordings in `folder` whose process is gone (cut off by a crash or a kill):
// nobody will ever send or remove them. Links are never followed. Answers the files removed.
std::vector<std::filesystem::path> remove_stale_recordings(const std::filesystem::path& folder);

// A new file written through an 8 KiB buffer. Unless finish() succeeded, the destructor
// removes it again, so no error path leaves a file behind.
class RecordingFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  static Result<RecordingFile> create(const std::filesystem::path& folder, const Clock& clock);

  RecordingFile(RecordingFile&& other) noexcept;
  RecordingFile& operator=(RecordingFile&&) noexcept;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  ~RecordingFile();

  const std::filesystem::path& path() const { return path_; }
  Status write(std::span<const unsigned char> bytes);
  // Writes out the buffer and closes the file, which then stays.
  Status finish();
  // Closes and removes the file.
  void discard();

 private:
  RecordingFile(std::filesystem::path path, UniqueFd fd);
  Status drain();

  std::filesystem::path path_;
  UniqueFd fd_;
  std::vector<unsigned char> buffer_;
  bool kept_ = false;
};

}  // namespace tavrine::audio
