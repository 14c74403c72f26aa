#pragma once
// A private PulseAudio server for one test suite: started as a child in user mode with its
// own runtime folder, a null sink as the speaker, and pipe sources as bit-exact microphones
// that the test feeds through their FIFOs.
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavrine::audio::test {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  // The address clients use (also exported as PULSE_SERVER by the constructor).
  std::string address() const;

  struct PipeSource {
    int module = -1;
    int fifo = -1;  // writer end, kept open so the source never sees end of file
  };
  // A float32 source named `name` whose description (the name the program shows) is
  // `description`.
  PipeSource add_pipe_source(const std::string& name, const std::string& description, int rate, int channels);
  void unload(PipeSource& source);
  bool set_default_source(const std::string& name);
  // Writes raw float32 samples into the source.
  static void feed(const PipeSource& source, std::span<const float> samples);

  std::string pactl(const std::string& args) const;

 private:
  tavrine::test::TempDir dir_;
  pid_t pid_ = -1;
  std::string error_;
  std::vector<PipeSource> sources_;
};

}  // namespace tavrine::audio::test
