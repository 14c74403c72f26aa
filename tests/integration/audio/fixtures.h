#pragma once
// Sound made at test time (espeak-ng speaks, sox converts), and a tiny process runner.
#include <filesystem>
#include <string>

namespace tavrine::audio::test {

struct Run {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line; arguments are the caller's to quote.
Run run(const std::string& command);

// Writes `text` spoken by espeak-ng to `out` as raw float32 mono at `rate` Hz, with
// `channels` identical channels.
void make_speech(const std::filesystem::path& out, const std::string& text, int rate = 16000, int channels = 1);
// Silence of `seconds` as raw float32.
void make_silence(const std::filesystem::path& out, double seconds, int rate = 16000, int channels = 1);

}  // namespace tavrine::audio::test
