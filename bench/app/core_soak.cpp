// The dictation machine alone, with its real threads (watchdog, worker, mute queue) but a
// recorder, service and paste that answer at once: many dictations, resident memory at
// intervals. Tells growth in the core apart from growth in the windows and the desktop.
//   core_soak [dictations]
#include <fstream>
#include <string>

#include "account/session.h"
#include "app/dictation.h"
#include "base/log.h"
#include "platform/fake/fake_audio_backend.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace tavrine;
using namespace tavrine::app;
using namespace std::chrono_literals;

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class InstantRecorder : public Recorder {
 public:
  explicit InstantRecorder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Status start(std::optional<std::string>) override { return {}; }
  RecordingResult stop() override {
    auto path = dir_ / ("rec" + std::to_string(++n_) + ".ogg");
    std::ofstream(path) << std::string(6000, 'x');
    return RecordingResult(path, 1.0, true);
  }
  Levels get_levels() const override { return {}; }
  std::uint64_t samples_16k() const override { return 0; }
  bool encoder_failed() const override { return false; }

 private:
  std::filesystem::path dir_;
  int n_ = 0;
};

class InstantService : public Transcriber {
 public:
  Result<Transcript> transcribe_precompressed(std::string, double) override {
    return Transcript{"hello from the soak", {}};
  }
};

class SilentUi : public DictationUi {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void resize_pill(AppState) override {}
  void surface_login() override {}
  void recheck_session_after_block() override {}
};

class NoPause : public Sleeper {
 public:
  void sleep_for(std::chrono::steady_clock::duration d) override {
    // The watchdog's tick stays real; the pause after a paste is cut short.
    if (d < 100ms) std::this_thread::sleep_for(d);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path().string());
  if (!session::save_token("soak").ok()) return 1;
  SharedState shared;
  InstantRecorder recorder(home.path());
  InstantService service;
  SilentUi ui;
  NoPause sleeper;
  platform::audio_control::AudioController controller;
  platform::audio_control::AudioControlQueue output(controller,
                                                    std::make_shared<platform::audio_control::FakeAudioBackend>());
  DictationMachine machine(DictationDeps{shared, recorder, ui, service, output,
                                         [](std::string_view) -> Status { return {}; }, nullptr, system_spawner(),
                                         system_clock(), sleeper});
  std::printf("start: RSS %ld kB\n", rss_kb());
  for (int i = 1; i <= count; ++i) {
    machine.start_recording(AppState::PushToTalk);
    std::this_thread::sleep_for(2ms);
    machine.stop_and_process();
    // Wait for the worker to go idle before the next one.
    while (shared.state.get() != AppState::Idle) std::this_thread::sleep_for(1ms);
    if (i % (count / 10) == 0) std::printf("after %d: RSS %ld kB\n", i, rss_kb());
  }
  return 0;
}
