// Runs the voice-activity detector of a real process over raw 16 kHz float samples, for the
// tests that need a fresh process or a particular layout of runtime files beside the
// executable. Prints one line per recording and the logged records.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/vad.h"
#include "base/log.h"

using namespace tavrine;

namespace {
std::vector<float> read_f32(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RECORDINGS FILE.f32...\n", argv[0]);
    return 2;
  }
  log::start({log::make_stderr_sink()}, log::Level::Debug);
  const int recordings = std::atoi(argv[1]);
  for (int r = 0; r < recordings; ++r) {
    for (int f = 2; f < argc; ++f) {
      auto samples = read_f32(argv[f]);
      audio::vad::VadStream stream;
      for (std::size_t at = 0; at < samples.size(); at += 160)
        stream.push(std::span<const float>(samples).subspan(at, std::min<std::size_t>(160, samples.size() - at)));
      std::printf("recording %d %s speech=%d disabled=%d\n", r, argv[f], stream.speech_detected() ? 1 : 0,
                  stream.disabled() ? 1 : 0);
    }
    auto notice = audio::vad::take_unavailable_notice();
    std::printf("notice %d %s\n", r, notice ? notice->c_str() : "-");
  }
  std::fflush(stdout);
  log::stop();
  return 0;
}
