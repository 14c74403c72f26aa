/*
 * Gives a recording's file one owner, which deletes it when the result is destroyed or
 * overwritten.
 */
#include "app/recorder.h"

#include <system_error>
#include <utility>

namespace tavrine::app {

RecordingResult::RecordingResult(std::filesystem::path path, double duration_secs, bool has_speech)
    : path_(std::move(path)), duration_secs_(duration_secs), has_speech_(has_speech) {}

// A moved-from optional still holds a value, so the exchange empties the source; its destructor
// then removes nothing.
RecordingResult::RecordingResult(RecordingResult&& other) noexcept
    : path_(std::exchange(other.path_, std::nullopt)),
      duration_secs_(other.duration_secs_),
      has_speech_(other.has_speech_) {}

RecordingResult& RecordingResult::operator=(RecordingResult&& other) noexcept {
  if (this != &other) {
    remove_file();
    path_ = std::exchange(other.path_, std::nullopt);
    duration_secs_ = other.duration_secs_;
    has_speech_ = other.has_speech_;
  }
  return *this;
}

RecordingResult::~RecordingResult() { remove_file(); }

void RecordingResult::remove_file() {
  if (!path_) return;
  std::error_code ignored;
  // The error_code overload reports failure without throwing, as the destructor and the noexcept
  // move need.
  std::filesystem::remove(*path_, ignored);
  path_.reset();
}

}  // namespace tavrine::app
