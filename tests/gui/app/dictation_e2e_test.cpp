// One dictation from key press to paste, with the real program: the key goes down through
// XTEST, the microphone hears speech made at test time, the stand-in transcribes, and the
// text lands in another application's entry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>

#include "desktop_harness.h"
#include "x_focus.h"
#include "fake_service.h"
#include "fixtures.h"
#include "pulse_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrine::e2e {
namespace {

const std::string kTranscript = "Hello from the stand-in";
const std::string kToken = "test-token";

using test::wait_until;

bool has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string speaker_mute() {
  // In the C locale whatever the test's own: pactl translates its answer.
  auto r = audio::test::run("LC_ALL=C pactl get-sink-mute speaker");
  return r.output;
}

class DictationE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_ = std::make_unique<DesktopAudio>();
    audio_->start();
    // A compositor, so that the screen shows what the transparent pill draws after its first
    // paint.
    compositor_ = std::make_unique<Child>(std::vector<std::string>{"xcompmgr"}, std::map<std::string, std::string>{},
                                          suite_dir_->path() / "xcompmgr.log");
    ASSERT_TRUE(wait_until(compositor_running, 10s)) << compositor_->output();
  }
  static void TearDownTestSuite() {
    compositor_.reset();
    audio_.reset();
  }

  void SetUp() override {
    make_home_dirs(home_.path());
    fake::Options options;
    options.transcript = kTranscript;
    options.token = kToken;
    service_ = std::make_unique<fake::FakeService>(options);
    test::write_all(token_path(), kToken);
    test::write_all(home_ / "config/tavrine/config.toml",
                    fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\n"
                                "onboarding_completed = true\nmute_on_recording = true\n"
                                "activation_key = \"right-control\"\n",
                                service_->base_url()));
    audio_->mic().hush();
    app_ = std::make_unique<Child>(std::vector<std::string>{TAVRINE_BINARY},
                                   home_env(home_.path()), home_ / "app.log");
    ASSERT_TRUE(app_->wait_for("Key monitor active. Press activation key to record.", 30s)) << app_->output();
    ASSERT_TRUE(app_->wait_for("tavrine started.", 10s)) << app_->output();
    at_start();
    ASSERT_TRUE(close_dashboard(20s)) << app_->output();
    // The target opens after the program's windows, so that it holds the keyboard focus.
    target_ = std::make_unique<Child>(std::vector<std::string>{PASTE_TARGET}, std::map<std::string, std::string>{},
                                      home_ / "target.log");
    ASSERT_TRUE(target_->wait_for("READY", 10s)) << target_->output();
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- program output ---\n%s\n", app_ ? app_->output().c_str() : "");
    target_.reset();
    app_.reset();
    service_.reset();
    audio_->mic().hush();
  }

  // Runs as soon as the start is logged, before the pill page has loaded.
  virtual void at_start() {}

  std::filesystem::path token_path() const { return home_ / "config/tavrine/.session_token"; }

  // Holds the activation key for `hold` while the microphone hears speech.
  void dictate(std::chrono::milliseconds hold, bool speak = true) {
    if (speak) audio_->mic().say(audio_->speech());
    const auto pressed = std::chrono::steady_clock::now();
    press(kRightControl);
    std::this_thread::sleep_until(pressed + hold);
    release(kRightControl);
  }

  // Idle is the one state whose entry nothing logs: a press starts a new recording from it
  // without superseding anything. The press is cancelled with Escape.
  void expect_idle_after(std::size_t from) {
    std::this_thread::sleep_for(1700ms);
    press(kRightControl);
    ASSERT_TRUE(wait_until([&] { return app_->output().find("Recording started (PushToTalk)", from) != std::string::npos; }, 5s));
    release(kRightControl);
    tap(kEscape);
    EXPECT_EQ(app_->output().find("Superseding in-flight processing", from), std::string::npos);
  }

  std::vector<fake::RecordedRequest> uploads() const { return service_->requests("POST", "/transcribe"); }
  bool pasted() const { return target_->find("TEXT:") != std::string::npos; }

  static std::unique_ptr<DesktopAudio> audio_;
  static inline const auto suite_dir_ = std::make_unique<test::TempDir>();
  static inline std::unique_ptr<Child> compositor_;

  test::TempDir home_;
  std::unique_ptr<fake::FakeService> service_;
  std::unique_ptr<Child> app_;
  std::unique_ptr<Child> target_;
};

std::unique_ptr<DesktopAudio> DictationE2E::audio_;

TEST_F(DictationE2E, HoldToTalkPastesTheTranscriptIntoTheFocusedEntry) {
  audio_->mic().say(audio_->speech());
  const auto pressed = std::chrono::steady_clock::now();
  press(kRightControl);
  ASSERT_TRUE(app_->wait_for("Recording started (PushToTalk)", 5s));
  // While recording the output is muted; the pill is large from now until the text is pasted.
  // Both may lag on a loaded machine, so wait as long as the hold lasts, not a fixed second.
  const auto hold_left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(pressed + 1450ms - std::chrono::steady_clock::now());
  };
  EXPECT_TRUE(wait_until([] { return speaker_mute().find("Mute: yes") != std::string::npos; }, hold_left()));
  EXPECT_TRUE(wait_until([] { return has(tavrine_window_sizes(), "310x120"); }, hold_left()));
  std::this_thread::sleep_until(pressed + 1500ms);
  release(kRightControl);

  ASSERT_TRUE(target_->wait_for("TEXT:" + kTranscript, 15s)) << target_->output();
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kToken);
  ASSERT_NE(sent[0].part("file"), nullptr);
  ASSERT_NE(sent[0].part("language"), nullptr);
  EXPECT_EQ(sent[0].part("language")->content, "en");
  auto seconds = ogg_opus_seconds(sent[0].part("file")->content);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 1.5, 0.3);

  // push-to-talk, then processing, then the paste with its timings.
  const std::string log = app_->output();
  const auto started = log.find("Recording started (PushToTalk)");
  const auto stopped = log.find("Stopped: path=Some(");
  const auto latency = log.find("Latency: total=");
  EXPECT_LT(started, stopped);
  EXPECT_LT(stopped, latency);
  EXPECT_NE(latency, std::string::npos);
  EXPECT_NE(speaker_mute().find("Mute: no"), std::string::npos);
  // Back to idle 1.5 s after the paste: a press then starts afresh instead of superseding.
  expect_idle_after(latency);

  const std::string transcripts = test::read_all(home_ / "config/tavrine/transcripts/transcripts.jsonl");
  EXPECT_NE(transcripts.find("\"text\":\"" + kTranscript + "\""), std::string::npos) << transcripts;
  EXPECT_NE(transcripts.find("\"lang\":\"en\""), std::string::npos) << transcripts;
}

// Under a decimal-comma locale the levels once reached the pill as zeros: every bar stayed at
// its floor while the user spoke.
TEST_F(DictationE2E, TheWaveformFollowsTheSpeech) {
  // The pill page loads after the start is logged; a state sent before it listens is not
  // drawn.
  std::this_thread::sleep_for(3s);
  // Quiet enough that no level reaches full scale: "1" read back right even then.
  std::vector<float> quiet = audio_->speech();
  for (float& sample : quiet) sample *= 0.1f;
  audio_->mic().say(quiet);
  audio_->mic().say(quiet);
  press(kRightControl);
  ASSERT_TRUE(app_->wait_for("Recording started (PushToTalk)", 5s));
  // The page may be slow to draw on a loaded machine; the speech lasts longer than that.
  // Several raised bars (each about 3 columns): a stray full-scale level ("1") raises one.
  int raised = -1;
  wait_until([&] { return (raised = std::max(raised, raised_wave_columns())) > 16; }, 6s);
  // What is left of the speech in the pipe goes into this take, not the next test's.
  audio_->mic().hush();
  std::this_thread::sleep_for(1500ms);
  release(kRightControl);
  EXPECT_GT(raised, 16) << "the waveform stayed flat";
  EXPECT_TRUE(target_->wait_for("TEXT:" + kTranscript, 15s)) << target_->output();
}

// A press right after the start, before the pill page listened, once left the pill idle for
// the whole take: the page never learnt that a recording had begun.
class DictationRightAfterStart : public DictationE2E {
 protected:
  void at_start() override {
    audio_->mic().say(audio_->speech());
    audio_->mic().say(audio_->speech());
    press(kRightControl);
  }
};

TEST_F(DictationRightAfterStart, ThePillShowsTheRecording) {
  ASSERT_TRUE(app_->wait_for("Recording started (PushToTalk)", 5s));
  int raised = -1;
  wait_until([&] { return (raised = std::max(raised, raised_wave_columns())) > 16; }, 8s);
  audio_->mic().hush();
  std::this_thread::sleep_for(1500ms);
  release(kRightControl);
  EXPECT_GT(raised, 16) << "the pill kept its idle look";
  EXPECT_TRUE(target_->wait_for("TEXT:" + kTranscript, 15s)) << target_->output();
}

TEST_F(DictationE2E, ASilentTakeUploadsNothing) {
  dictate(1500ms, /*speak=*/false);
  ASSERT_TRUE(app_->wait_for("VAD: no speech, skipping STT", 10s));
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(pasted());
  // Nothing was sent, so nothing waits: idle at once.
  const auto press_from = app_->output().size();
  press(kRightControl);
  ASSERT_TRUE(wait_until([&] { return app_->output().find("Recording started (PushToTalk)", press_from) != std::string::npos; }, 5s));
  release(kRightControl);
  tap(kEscape);
  EXPECT_EQ(app_->output().find("Superseding", press_from), std::string::npos);
}

TEST_F(DictationE2E, ADoubleTapLatchesHandsFreeAndTheNextPressStops) {
  audio_->mic().say(audio_->speech());
  const auto first = std::chrono::steady_clock::now();
  press(kRightControl);
  std::this_thread::sleep_until(first + 80ms);
  release(kRightControl);
  std::this_thread::sleep_until(first + 200ms);
  press(kRightControl);
  std::this_thread::sleep_until(first + 280ms);
  release(kRightControl);
  ASSERT_TRUE(app_->wait_for("Double-tap: hands-free recording latched", 3s));
  // Hands-free: the release did not stop it, nor does the passing tap window.
  std::this_thread::sleep_until(first + 1500ms);
  EXPECT_EQ(app_->find("Stopped: path="), std::string::npos);
  EXPECT_EQ(app_->find("Tap window expired"), std::string::npos);
  tap(kRightControl);
  ASSERT_TRUE(target_->wait_for("TEXT:" + kTranscript, 15s)) << target_->output();
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  auto seconds = ogg_opus_seconds(sent[0].part("file")->content);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 1.5, 0.3);
}

TEST_F(DictationE2E, EscapeDuringProcessingDiscardsTheAnswer) {
  fake::Reply held;
  held.body = kTranscript;
  held.content_type = "text/plain";
  held.hold = true;
  service_->script("POST", "/transcribe", held);
  dictate(1200ms);
  ASSERT_TRUE(wait_until([&] { return uploads().size() == 1; }, 10s));
  tap(kEscape);
  ASSERT_TRUE(app_->wait_for("Processing cancelled by Escape", 3s));
  service_->open_gate();
  ASSERT_TRUE(app_->wait_for("Processing superseded, discarding result", 10s));
  EXPECT_FALSE(pasted()) << target_->output();
}

TEST_F(DictationE2E, ARefusedTokenRemovesTheSessionAndAsksForTheLogin) {
  fake::Reply refused;
  refused.status = 401;
  refused.body = R"({"error":"Unauthorized"})";
  service_->script("POST", "/transcribe", refused);
  dictate(1200ms);
  ASSERT_TRUE(app_->wait_for("Session expired detected in transcribe, surfacing login", 10s));
  EXPECT_FALSE(std::filesystem::exists(token_path()));
  EXPECT_FALSE(pasted());
  // Without a session the next press records nothing and asks for the login again.
  const auto before = app_->output().size();
  dictate(300ms, /*speak=*/false);
  ASSERT_TRUE(app_->wait_for("Not authenticated — surfacing login instead of recording", 5s));
  EXPECT_EQ(app_->output().find("Recording started", before), std::string::npos);
}

}  // namespace
}  // namespace tavrine::e2e
