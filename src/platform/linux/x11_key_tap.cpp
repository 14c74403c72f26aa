// The activation-key monitor's listener on X11: XInput 2 raw key events from the root
// window. Raw events reach every client whatever window has the focus and whatever grabs
// are active on other connections, and listening to them needs no grab, so nothing the
// user types is ever swallowed. Each monitor uses a connection of its own.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "platform/injected_keys.h"
#include "platform/key_monitor.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_keymap.h"

// X11 last: it defines Status, None and friends as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status

namespace tavrine::platform::key_monitor {
namespace {
// Feeds the key monitor from X: trusted() makes the connection and stores the extension opcode,
// open() selects the events and sets up the translator, and run() blocks, passing each event to
// handle() until the display is lost. Each step relies on state left by the one before, so they
// must be called in that order. Key events recognised as injected are dropped before translation.
constexpr auto kLogTarget = "tavrine_lib::platform::key_monitor::linux";

using linux_x11::XConnection;

class X11KeyTap : public KeyTap {
 public:
  bool trusted() override {
    auto conn = XConnection::open();
    if (!conn.ok()) {
      LOG_DEBUG("X display unavailable: {}", conn.error());
      return false;
    }
    if (!conn->has_input_extensions(&xi_opcode_)) return false;
    conn_.emplace(std::move(*conn));
    return true;
  }

  Status open() override {
    Display* dpy = conn_->get();
    xtest_keyboard_ = find_xtest_keyboard(dpy);

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    // The request is only queued, so a server-side refusal shows up after the sync, not in the
    // return value.
    if (XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1) != Success ||
        conn_->sync_and_take_error() != 0) {
      return Err("XISelectEvents for raw key events failed. The X display must offer XInput 2 "
                 "raw key events.");
    }
    // Later Caps Lock presses only toggle the bit, so starting from the wrong state would leave it
    // inverted.
    XkbStateRec state{};
    bool caps = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
    translator_ = linux_x11::RawKeyTranslator(caps);
    injected_ = injected_keys().listen();
    return {};
  }

  void run(const std::function<void(const TapEvent&)>& on_event) override {
    Display* dpy = conn_->get();
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    while (!conn_->lost()) {
      // Drain Xlib's own queue before polling: events already read from the socket would not wake
      // poll(), which waits without a timeout.
      while (!conn_->lost() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(dpy, ev, on_event);
      }
      if (conn_->lost()) break;
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
        LOG_ERROR("Key monitor cannot wait on the X connection: {}", std::strerror(errno));
        return;
      }
    }
    LOG_ERROR("Key monitor lost the X display; it stops listening");
  }

  std::string describe() const override { return "XInput2 raw key events active"; }

 private:
  static int find_xtest_keyboard(Display* dpy) {
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &n);
    // No device has a negative id, so -1 makes handle() treat no event as injected.
    int id = -1;
    for (int i = 0; i < n; ++i) {
      if (devices[i].use == XISlaveKeyboard && devices[i].name &&
          std::strstr(devices[i].name, "XTEST") != nullptr) {
        id = devices[i].deviceid;
        break;
      }
    }
    if (devices) XIFreeDeviceInfo(devices);
    return id;
  }

  void handle(Display* dpy, XEvent& ev, const std::function<void(const TapEvent&)>& on_event) {
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) return;
    // Once this succeeds, the data must be released below, so nothing in between may return early.
    if (!XGetEventData(dpy, cookie)) return;
    if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      bool press = cookie->evtype == XI_RawKeyPress;
      // The source is checked first, so consume() is never asked about a key from another device.
      // A "v" typed by hand (keycode 55) goes on to translate() and comes out as key code 9.
      bool ours = raw->sourceid == xtest_keyboard_ &&
                  injected_->consume(raw->detail, press, std::chrono::steady_clock::now());
      if (!ours) {
        // Nothing is reported for keycodes outside the table or for a Caps Lock release.
        if (auto tap_event = translator_.translate(raw->detail, press)) on_event(*tap_event);
      }
    }
    XFreeEventData(dpy, cookie);
  }

  std::optional<XConnection> conn_;
  int xi_opcode_ = 0;
  int xtest_keyboard_ = -1;
  linux_x11::RawKeyTranslator translator_;
  std::shared_ptr<InjectedKeys::Listener> injected_;
};

}  // namespace

Result<Receiver<KeyEvent>> start_key_monitor(std::string_view activation_key) {
  MonitorOptions options;
  // Each call builds a new tap, so no connection or modifier state carries over.
  options.tap_factory = [] { return std::make_unique<X11KeyTap>(); };
  return start_key_monitor(process_hub(), activation_key, options);
}

}  // namespace tavrine::platform::key_monitor
