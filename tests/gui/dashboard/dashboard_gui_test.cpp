// The real dashboard page in the shell under Xvfb, beside our own PulseAudio server. A
// small stand-in for the native side answers the page's commands: the language it stores
// is the one the next configuration read gives, and the microphone test's recording is a
// tone made here. What the speaker plays is recorded from its monitor with parec.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "pulse_server.h"
#include "shell/embedded.h"
#include "shell/linux/gtk_app.h"
#include "support/gui/shell_suite.h"
#include "support/gui/pump.h"
#include "support/temp_dir.h"

namespace tavrine::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::pump_until;

// What the command handlers and the tests share: cmd_save_lang sets `language` and appends to
// `saved_languages`, and cmd_get_config reads `language` back. It lives in main, whose ShellConfig
// points at `context`, so it must outlast the run.
struct Harness {
  PackagedContext context;
  std::unique_ptr<GtkAppHandle> app;
  std::string language = "en";
  std::vector<std::string> saved_languages;
};
Harness* g_harness = nullptr;
Harness& H() { return *g_harness; }

// The answer comes later through a callback, so this pumps the main loop until it is in. The
// page's value arrives as JSON text: the string Settings comes with its quotes and is parsed back
// into a plain string.
Result<json> eval(const std::string& body) {
  std::optional<Result<std::string>> out;
  H().app->evaluate_for_test("dashboard", body, [&](Result<std::string> r) { out.emplace(std::move(r)); });
  if (!pump_until([&] { return out.has_value(); })) return Err("no answer from the page");
  if (!out->ok()) return Err(out->error());
  return json::parse(**out);
}

// A failed evaluation is recorded as a test failure and gives null, which equals none of the
// values the tests wait for.
json page(const std::string& body) {
  auto r = eval(body);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json();
}

// One second of a 440 Hz tone at 16 kHz, as a mono 16-bit WAV in Base64.
std::string tone_wav_base64() {
  constexpr int kRate = 16000, kSamples = kRate;
  // A 44-byte header, then 16000 samples of 2 bytes: 32044 bytes in all.
  std::string wav(44 + kSamples * 2, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    wav[at] = static_cast<char>(v & 0xff);
    wav[at + 1] = static_cast<char>(v >> 8);
  };
  wav.replace(0, 4, "RIFF");
  // The size that follows RIFF leaves out the first 8 bytes: 32044 - 8 = 32036.
  put32(4, 36 + kSamples * 2);
  wav.replace(8, 8, "WAVEfmt ");
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, kRate);
  put32(28, kRate * 2);
  put16(32, 2);
  put16(34, 16);
  wav.replace(36, 4, "data");
  put32(40, kSamples * 2);
  for (int i = 0; i < kSamples; ++i) {
    const double v = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate);
    // Going through int16_t first keeps negative samples intact: -1 becomes 0xffff, stored as two
    // 0xff bytes. The peaks reach about 16383, half of full scale.
    put16(44 + 2 * i, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767)));
  }
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(wav.data()), wav.size());
  std::string out = text;
  g_free(text);
  return out;
}

// An ASSERT here returns only from this function, so callers must check HasFatalFailure before
// going on.
void open_dashboard() {
  WindowSpec spec;
  spec.label = "dashboard";
  spec.page = "dashboard.html";
  spec.title = "tavrine";
  spec.size = {820, 636};
  spec.own_web_process = true;
  ASSERT_TRUE(H().app->create_window(spec).ok());
  ASSERT_TRUE(pump_until([] {
    auto filled = eval("return document.getElementById('lang-select').options.length;");
    return filled.ok() && *filled == 3;
  }));
}

// Both tests open a window with this label, so each closes its own at the end; having no window is
// no error.
void close_dashboard() {
  if (H().app->has_window("dashboard")) {
    ASSERT_TRUE(H().app->close_window("dashboard").ok());
  }
}

TEST(Dashboard, AStoredLanguageReloadsThePageInThatLanguage) {
  H().language = "en";
  open_dashboard();
  if (HasFatalFailure()) return;
  EXPECT_EQ(page("return document.querySelector('#page-settings h1').textContent;"), "Settings");
  // Setting a value from script fires no change event, so the event is dispatched by hand.
  page(
      "const select = document.getElementById('lang-select'); select.value = 'de';"
      " select.dispatchEvent(new Event('change')); return 0;");
  // Uses eval rather than page, so an evaluation that fails while the page reloads is tried again
  // instead of failing the test.
  ASSERT_TRUE(pump_until([] {
    auto heading = eval("return document.querySelector('#page-settings h1').textContent;");
    return heading.ok() && *heading == "Einstellungen";
  })) << "the page did not come back in German";
  EXPECT_EQ(H().saved_languages, std::vector<std::string>{"de"});
  EXPECT_TRUE(pump_until([] { return page("return document.getElementById('lang-select').value;") == "de"; }))
      << "the new page shows the stored language";
  close_dashboard();
}

// The speaker's monitor, recorded as 16-bit mono at 16 kHz while it runs.
class MonitorRecording {
 public:
  explicit MonitorRecording(const std::filesystem::path& out) : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("parec", "parec", "-d", "speaker.monitor", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
             out.c_str(), static_cast<char*>(nullptr));
      // Reached only when parec could not be started. _exit leaves the stdio buffers and exit
      // handlers copied from the parent alone.
      _exit(127);
    }
  }
  ~MonitorRecording() { stop(); }
  // May be called twice, as happens when the destructor follows an explicit stop. The guard also
  // covers a failed fork, where kill(-1) would signal every process it may reach. Once waitpid
  // returns, parec has ended and its file no longer grows.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The loudest 100 ms of the recording, as RMS over full scale.
  double loudest_rms() {
    std::ifstream in(out_, std::ios::binary);
    std::vector<std::int16_t> samples;
    std::int16_t s = 0;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    double best = 0;
    // Windows of 1600 samples (100 ms at 16 kHz) start every 800, so 2400 samples give two, at 0
    // and 800. Fewer than 1600 samples give none, and the result stays 0.
    for (std::size_t at = 0; at + 1600 <= samples.size(); at += 800) {
      double sum = 0;
      for (std::size_t i = at; i < at + 1600; ++i) sum += static_cast<double>(samples[i]) * samples[i];
      best = std::max(best, std::sqrt(sum / 1600) / 32768);
    }
    return best;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

TEST(Dashboard, TheMicrophoneTestPlaysItsRecordingThroughTheSpeaker) {
  H().language = "en";
  open_dashboard();
  if (HasFatalFailure()) return;
  tavrine::test::TempDir dir;
  // Declared after `dir`, so on an early return parec is stopped before the directory object goes.
  MonitorRecording heard(dir.path() / "monitor.raw");
  std::this_thread::sleep_for(300ms);  // parec connected
  page("document.getElementById('btn-mic-capture').click(); return 0;");
  // 3 s of capture, then the one-second tone; the controls reset when it has played.
  ASSERT_TRUE(pump_until([] { return page("return document.getElementById('btn-mic-capture').textContent;") == "Playing..."; },
                         10s));
  ASSERT_TRUE(pump_until([] { return page("return micCaptureActive;") == false; }, 10s)) << "playback never ended";
  EXPECT_EQ(page("return document.getElementById('btn-mic-capture').textContent;"), "Test");
  std::this_thread::sleep_for(300ms);
  heard.stop();
  // The tone was written at half scale; the speaker's mix of it stays well above silence.
  const double rms = heard.loudest_rms();
  // A sine at half scale has an RMS of 0.5 / sqrt(2), about 0.35, so 0.1 leaves room for a quieter
  // mix.
  EXPECT_GT(rms, 0.1);
  std::printf("loudest 100 ms on the speaker's monitor: RMS %.3f of full scale\n", rms);
  close_dashboard();
}

}  // namespace
}  // namespace tavrine::shell

int main(int argc, char** argv) {
  using namespace tavrine::shell;
  ::testing::InitGoogleTest(&argc, argv);
  // Before any web process starts, so that they all find this server.
  tavrine::audio::test::PulseServer pulse;
  if (!pulse.running()) {
    std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
    return 1;
  }
  tavrine::test::TempDir home;
  tavrine::test::use_private_xdg_dirs(home.path());

  Harness harness;
  g_harness = &harness;
  harness.context = assemble_context(frontend_assets());
  ShellConfig config;
  config.context = &harness.context;
  config.start_logging = false;
  // Refuses each exit request, so closing a test's only window cannot end the shell before the
  // next test.
  config.on_run_event = [](AppHandle&, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::ExitRequested) ev.prevent_exit = true;
  };
  // `value` is called anew for each command, so cmd_get_config gives the language of that moment
  // and not the one at registration.
  auto answer = [&config](const char* name, std::function<json()> value) {
    config.commands.add(name, [value](Invocation& inv) { inv.responder.resolve(value()); });
  };
  answer("cmd_get_config", [] {
    return json{{"api", {{"model", ""}, {"server_url", "https://api.tavrine.invalid"}}},
                {"behavior",
                 {{"activation_key", "fn"}, {"input_device", nullptr}, {"language", H().language},
                  {"mute_on_recording", false}}},
                {"keyboard", {{"default_activation_key", "fn"}, {"uses_altgr", false}}}};
  });
  answer("cmd_get_platform", [] { return json("macos"); });
  answer("cmd_list_input_devices", [] { return json::array({"Built-in Microphone"}); });
  answer("cmd_get_languages", [] { return json::parse(R"([["en","English"],["de","Deutsch"],["ja","日本語"]])"); });
  answer("cmd_get_autostart", [] { return json(false); });
  answer("cmd_take_setup_completed_notice", [] { return json(false); });
  answer("cmd_start_mic_capture", [] { return json(nullptr); });
  const std::string tone = tone_wav_base64();
  // No microphone is read: stopping a capture answers with the same tone each time.
  answer("cmd_stop_mic_capture", [tone] { return json(tone); });
  config.commands.add("cmd_save_lang", [](Invocation& inv) {
    const std::string lang = inv.args.value("lang", "");
    H().saved_languages.push_back(lang);
    // Stored before the command is answered, so a page that reloads on the answer already reads
    // the new language.
    H().language = lang;
    inv.responder.resolve(nullptr);
  });
  // `config` is moved away here, so commands must be added before this.
  const int status = tavrine::test::run_tests_with_shell(std::move(config), harness.app);
  return status;
}
