// The platform services against a real X server (Xvfb), real X clients and a real
// PulseAudio server; run through with_desktop.sh.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/audio_control.h"
#include "platform/injector.h"
#include "platform/key_monitor.h"
#include "platform/linux/pulse_audio_backend.h"
#include "platform/linux/x11_injector.h"
#include "platform/permissions.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// X11 last: it defines Status, None and friends as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace tavrine::platform {
namespace {

using namespace std::chrono_literals;
using key_monitor::KeyEvent;

// X keycodes of the virtual keyboard.
constexpr int kLeftControl = 37, kLeftShift = 50, kLeftAlt = 64, kSpace = 65, kEscape = 9,
              kRightControl = 105, kRightAlt = 108, kFnKey = 151, kA = 38;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void keys(std::vector<std::string> events) {
  events.insert(events.begin(), XTEST_KEYS);
  ASSERT_EQ(run(events), 0);
}
std::string down(int k) { return "+" + std::to_string(k); }
std::string up(int k) { return "-" + std::to_string(k); }

std::vector<KeyEvent> expect_events(Receiver<KeyEvent>& rx, std::size_t n) {
  std::vector<KeyEvent> out;
  while (out.size() < n) {
    auto r = rx.recv_for(3s);
    if (r.status != RecvStatus::Value) break;
    out.push_back(*r.value);
  }
  return out;
}

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// The GTK window with an entry; reports what the entry holds.
class PasteTarget {
 public:
  PasteTarget() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = spawn({PASTE_TARGET}, fds[1]);
    close(fds[1]);
    read_fd_ = fds[0];
    EXPECT_TRUE(wait_for("READY")) << "the target window never got the focus";
  }
  ~PasteTarget() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(read_fd_);
  }
  // True once the target printed `line`.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (auto pos = buffer_.find('\n'); pos != std::string::npos; pos = buffer_.find('\n')) {
        std::string got = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        lines_.push_back(got);
        if (got == line) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{read_fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

TEST(KeyMonitorOnX11, CombinationsReportEdgesAndEscape) {
  auto rx = key_monitor::start_key_monitor("fn");
  ASSERT_TRUE(rx.ok()) << rx.error();
  keys({down(kLeftShift), down(kFnKey), down(kA), up(kA), up(kLeftShift), up(kFnKey)});
  EXPECT_EQ(expect_events(*rx, 2), (std::vector<KeyEvent>{KeyEvent::Pressed, KeyEvent::Released}));
  keys({down(kEscape), up(kEscape)});
  EXPECT_EQ(expect_events(*rx, 1), std::vector<KeyEvent>{KeyEvent::Escape});

  auto modifiers = key_monitor::start_key_monitor("left-control+right-option");
  ASSERT_TRUE(modifiers.ok()) << modifiers.error();
  keys({down(kLeftControl), down(kLeftAlt), up(kLeftAlt), down(kRightAlt), up(kLeftControl), up(kRightAlt)});
  EXPECT_EQ(expect_events(*modifiers, 2), (std::vector<KeyEvent>{KeyEvent::Pressed, KeyEvent::Released}));
}

TEST(KeyMonitorOnX11, CaptureNamesKeysAndHotReloadSwapsTheCombination) {
  auto rx = key_monitor::start_key_monitor("fn");
  ASSERT_TRUE(rx.ok()) << rx.error();
  auto capture = key_monitor::start_key_capture();
  ASSERT_TRUE(capture.ok());
  // A monitor of the test before may still be working through its keys on a busy machine, and
  // every monitor feeds the capture: let those arrive before our own keys go out.
  while (capture->recv_for(500ms).status == RecvStatus::Value) {
  }
  keys({down(kLeftAlt), down(kSpace), up(kSpace), up(kLeftAlt)});
  // Every monitor of the process sends what it captured; count each text once.
  std::vector<std::string> texts;
  while (texts.empty() || texts.back() != "left-option+space") {
    auto r = capture->recv_for(3s);
    if (r.status != RecvStatus::Value) break;
    if (texts.empty() || texts.back() != *r.value) texts.push_back(*r.value);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"left-option", "left-option+space"}));
  key_monitor::stop_key_capture();

  ASSERT_TRUE(key_monitor::update_activation_key("right-control").ok());
  keys({down(kFnKey), up(kFnKey), down(kRightControl), up(kRightControl)});
  EXPECT_EQ(expect_events(*rx, 2), (std::vector<KeyEvent>{KeyEvent::Pressed, KeyEvent::Released}));
}

TEST(InjectorOnX11, PasteLandsInAGtkEntryAndNeverReachesTheKeyMonitor) {
  auto rx = key_monitor::start_key_monitor("left-control");
  ASSERT_TRUE(rx.ok()) << rx.error();
  PasteTarget target;
  auto r = injector::inject_text("こんにちは, world 🎙 \"quoted\"");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(target.wait_for("TEXT:こんにちは, world 🎙 \"quoted\"")) << testing::PrintToString(target.lines());
  // The paste's own Ctrl came first; only the user's Ctrl after it may count.
  keys({down(kLeftControl), up(kLeftControl)});
  EXPECT_EQ(expect_events(*rx, 2), (std::vector<KeyEvent>{KeyEvent::Pressed, KeyEvent::Released}));
  EXPECT_FALSE(rx->try_recv().has_value());
}

TEST(InjectorOnX11, PasteWhileAltIsStillHeldLands) {
  PasteTarget target;
  keys({down(kLeftAlt)});
  auto r = injector::inject_text("held alt");
  keys({up(kLeftAlt)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(target.wait_for("TEXT:held alt")) << testing::PrintToString(target.lines());
}

// Imitates Dvorak's V and K keys for the scope's lifetime: the V position (keycode 55)
// types "k" and keycode 47 types "v".
class DvorakLikeKeys {
 public:
  DvorakLikeKeys() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    for (int kc : {47, 55}) {
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(kc), 1, &per);
      saved_.push_back({kc, std::vector<KeySym>(syms, syms + per)});
      XFree(syms);
    }
    set(55, {XK_k, XK_K});
    set(47, {XK_v, XK_V});
  }
  ~DvorakLikeKeys() {
    if (!dpy_) return;
    for (auto& [kc, syms] : saved_) set(kc, syms);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  void set(int kc, std::vector<KeySym> syms) {
    XChangeKeyboardMapping(dpy_, kc, static_cast<int>(syms.size()), syms.data(), 1);
    XSync(dpy_, False);
  }
  Display* dpy_;
  std::vector<std::pair<int, std::vector<KeySym>>> saved_;
};

TEST(InjectorOnX11, PasteUsesTheKeyThatTypesVInTheCurrentLayout) {
  DvorakLikeKeys dvorak;
  ASSERT_TRUE(dvorak.ok());
  PasteTarget target;
  auto r = injector::inject_text("on dvorak");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(target.wait_for("TEXT:on dvorak")) << testing::PrintToString(target.lines());
}

TEST(InjectorOnX11, TwoPastesInARowEachLandTheirOwnText) {
  PasteTarget target;
  ASSERT_TRUE(injector::inject_text("one ").ok());
  ASSERT_TRUE(injector::inject_text("two").ok());
  EXPECT_TRUE(target.wait_for("TEXT:one two")) << testing::PrintToString(target.lines());
}

// A client of its own that asks for the CLIPBOARD the way a paste target does.
class Requestor {
 public:
  Requestor() : dpy_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSync(dpy_, False);
  }
  ~Requestor() { XCloseDisplay(dpy_); }

  // The text offered as UTF8_STRING; the property it came in is deleted only when `finish`.
  std::string fetch(bool finish) {
    Atom property = XInternAtom(dpy_, "FETCHED", False);
    XConvertSelection(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), XInternAtom(dpy_, "UTF8_STRING", False),
                      property, window_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!next_event(SelectionNotify, &ev) || ev.xselection.property == 0) return "(refused)";
    Atom type;
    int format;
    unsigned long n, left;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, window_, property, 0, 1 << 20, finish ? True : False, AnyPropertyType, &type, &format,
                       &n, &left, &data);
    std::string text(reinterpret_cast<char*>(data), n);
    XFree(data);
    XSync(dpy_, False);
    return text;
  }

  // Whether some client still asks for this window's property changes.
  bool watched() {
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy_, window_, &attrs);
    return attrs.all_event_masks & PropertyChangeMask;
  }

 private:
  bool next_event(int type, XEvent* ev) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (XCheckTypedWindowEvent(dpy_, window_, type, ev)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  Display* dpy_;
  Window window_;
};

TEST(ClipboardOnX11, ForgetsAWindowOnceItsTransferIsOver) {
  auto clipboard = injector::X11ClipboardBackend::open();
  ASSERT_TRUE(clipboard.ok()) << clipboard.error();
  Requestor reader, leaver;
  ASSERT_TRUE(clipboard->set_text("read me").ok());
  EXPECT_EQ(reader.fetch(/*finish=*/true), "read me");
  EXPECT_TRUE(test::wait_until([&] { return !reader.watched(); }, 2s)) << "the finished reader is still watched";
  // A reader that never deletes the property is forgotten once the text is not ours to serve.
  EXPECT_EQ(leaver.fetch(/*finish=*/false), "read me");
  EXPECT_TRUE(leaver.watched());
  ASSERT_TRUE(clipboard->set_text("newer").ok());
  EXPECT_TRUE(test::wait_until([&] { return !leaver.watched(); }, 2s)) << "the old reader is still watched";
}

TEST(ClipboardOnX11, RequestsThatMeetAreEachCarriedOut) {
  auto clipboard = injector::X11ClipboardBackend::open();
  ASSERT_TRUE(clipboard.ok()) << clipboard.error();
  Display* dpy = XOpenDisplay(nullptr);
  int event_base = 0, error_base = 0;
  ASSERT_TRUE(XFixesQueryExtension(dpy, &event_base, &error_base));
  XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "CLIPBOARD", False),
                             XFixesSetSelectionOwnerNotifyMask);
  XSync(dpy, False);
  // Past the grace a previous unread text gets, so that each request goes straight on.
  std::this_thread::sleep_for(600ms);
  // While the display is held, the owner's thread is stuck in the first request and the
  // other two arrive together behind it.
  XGrabServer(dpy);
  XSync(dpy, False);
  const std::vector<std::string> texts = {"first", "second", "third"};
  std::vector<std::string> outcomes(texts.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    callers.emplace_back([&, i] {
      auto r = clipboard->set_text(texts[i]);
      outcomes[i] = r.ok() ? "ok" : r.error();
    });
    std::this_thread::sleep_for(100ms);
  }
  XUngrabServer(dpy);
  XSync(dpy, False);
  for (auto& t : callers) t.join();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "ok"}));
  // Each success was a real change of owner.
  int changes = 0;
  test::wait_until([&] {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == event_base + XFixesSelectionNotify) ++changes;
    }
    return changes >= 3;
  }, 2s);
  EXPECT_EQ(changes, 3);
  XCloseDisplay(dpy);
}

// A terminal emulator whose shell hands every byte typed or pasted into it to a file at once
// (no line editing, no echo). Holds the keyboard focus and the pointer.
class Terminal {
 public:
  using Command = std::vector<std::string> (*)(const std::string& script);
  Terminal(Command command, const std::string& window_class) : dpy_(XOpenDisplay(nullptr)) {
    pid_ = spawn(command("stty -icanon -echo; exec cat > " + typed().string()));
    window_ = wait_for_window(window_class);
    if (window_ == 0) return;
    XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
    XWarpPointer(dpy_, 0, window_, 0, 0, 0, 0, 40, 40);
    XSync(dpy_, False);
    ready_ = test::wait_until([&] { return std::filesystem::exists(typed()); }, 10s);
  }
  ~Terminal() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    XCloseDisplay(dpy_);
  }
  bool ready() const { return ready_; }
  std::filesystem::path typed() const { return dir_ / "typed"; }
  std::string text() const { return std::filesystem::exists(typed()) ? test::read_all(typed()) : ""; }

 private:
  Window wait_for_window(const std::string& window_class) {
    Window found = 0;
    test::wait_until([&] {
      Window root, parent;
      Window* kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n)) return false;
      for (unsigned i = 0; i < n && !found; ++i) {
        XClassHint hint{};
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy_, kids[i], &attrs) || attrs.map_state != IsViewable) continue;
        if (!XGetClassHint(dpy_, kids[i], &hint)) continue;
        if (hint.res_class && window_class == hint.res_class) found = kids[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      if (kids) XFree(kids);
      return found != 0;
    }, 15s);
    return found;
  }

  test::TempDir dir_;
  Display* dpy_;
  pid_t pid_ = -1;
  Window window_ = 0;
  bool ready_ = false;
};

// Terminals keep Ctrl+V for the program inside them; each pastes on its own keys.
TEST(InjectorOnX11, PasteReachesATerminalThroughItsOwnKeys) {
  const struct {
    const char* name;
    Terminal::Command command;
    const char* window_class;
  } cases[] = {
      {"xterm (Shift+Insert, PRIMARY)",
       [](const std::string& script) -> std::vector<std::string> {
         return {"xterm", "-geometry", "80x10+100+100", "-e", "sh", "-c", script};
       },
       "XTerm"},
      {"sakura (Ctrl+Shift+V)",
       [](const std::string& script) -> std::vector<std::string> { return {"sakura", "-x", "sh -c '" + script + "'"}; },
       "Sakura"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal(c.command, c.window_class);
    ASSERT_TRUE(terminal.ready()) << "the terminal did not start";
    auto r = injector::inject_text("echo dictated into a terminal");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(test::wait_until([&] { return terminal.text() == "echo dictated into a terminal"; }, 5s))
        << testing::PrintToString(terminal.text());
  }
}

TEST(InjectorOnX11, TestInjectCommandPastesAndExitsAfterTheTargetFetched) {
  PasteTarget target;
  EXPECT_EQ(run({TAVRINE_BINARY, "--test-inject", "こんにちは, world"}), 0);
  EXPECT_TRUE(target.wait_for("TEXT:こんにちは, world")) << testing::PrintToString(target.lines());
}

TEST(InjectorOnX11, TestInjectCommandFailsWhenNoApplicationFetchedThePaste) {
  // No window to paste into: Ctrl+V reaches nobody and the text is never fetched.
  EXPECT_EQ(run({TAVRINE_BINARY, "--test-inject", "nobody reads this"}), 1);
}

bool sink_muted() { return command_output("pactl get-sink-mute @DEFAULT_SINK@").find("yes") != std::string::npos; }
void set_sink_muted(bool muted) { ASSERT_EQ(run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}), 0); }

TEST(MuteOnPulseAudio, RestoreReturnsTheSinkToWhatItWas) {
  audio_control::PulseAudioBackend backend;
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "muted before" : "unmuted before");
    set_sink_muted(before);
    audio_control::AudioController controller;
    EXPECT_EQ(backend.get_muted(), before);
    controller.mute(backend);
    EXPECT_TRUE(sink_muted());
    controller.restore(backend);
    EXPECT_EQ(sink_muted(), before);
  }
  // At start-up a mute left behind is undone, whoever made it.
  set_sink_muted(true);
  audio_control::CONTROLLER.force_restore(backend);
  EXPECT_FALSE(sink_muted());
}

TEST(PermissionsOnDesktop, DisplayAndMicrophone) {
  EXPECT_TRUE(permissions::check_accessibility());
  using Kind = permissions::MicrophoneDetail::Kind;
  // The null sink's monitor is no microphone.
  EXPECT_EQ(permissions::check_microphone_detail().kind, Kind::NoDevice);
  std::string module = command_output("pactl load-module module-null-source source_name=mic");
  EXPECT_EQ(permissions::check_microphone_detail().kind, Kind::Granted);
  run({"pactl", "unload-module", module.substr(0, module.find('\n'))});
}

}  // namespace
}  // namespace tavrine::platform
