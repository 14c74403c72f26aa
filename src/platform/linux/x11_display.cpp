/*
 * Opens, moves and closes X display connections and catches their errors. Xlib has one error
 * handler for the whole process, so a shared registry maps our open displays to their first error
 * code, and errors on other displays go to the handler that was there before. open() installs the
 * handler, connects and registers; sync_and_take_error() reads and clears the entry; close()
 * removes it. A broken connection takes another path: a per-display callback sets a flag that
 * lost() reads.
 */
#include "platform/linux/x11_display.h"


#include <cstdlib>
#include <map>
#include <mutex>

#include "base/log.h"

// X11 last: it defines Status, None and friends as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace tavrine::platform::linux_x11 {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::linux";

struct ErrorRegistry {
  std::mutex mu;
  std::map<Display*, int> first_error;  // our connections only
  XErrorHandler previous = nullptr;
};

ErrorRegistry& registry() {
  static ErrorRegistry* r = new ErrorRegistry();
  return *r;
}

int on_x_error(Display* dpy, XErrorEvent* ev) {
  auto& r = registry();
  XErrorHandler previous;
  {
    std::lock_guard lock(r.mu);
    auto it = r.first_error.find(dpy);
    if (it != r.first_error.end()) {
      // Later codes are discarded: after errors 3 and 8, the next sync_and_take_error() answers 3.
      if (it->second == 0) it->second = ev->error_code;
      previous = nullptr;
    } else {
      previous = r.previous;
    }
  }
  // Called with the lock released, so a foreign handler that leads back here does not deadlock.
  if (previous) return previous(dpy, ev);
  // A peer window can vanish between its request and our answer; that is no reason to die.
  char text[128] = {};
  XGetErrorText(dpy, ev->error_code, text, sizeof text);
  LOG_DEBUG("X error on our connection: {} (request {}.{})", text, static_cast<int>(ev->request_code),
            static_cast<int>(ev->minor_code));
  return 0;
}

void on_io_error_exit(Display*, void* data) {
  // Returning here keeps the process alive; the display is dead from now on.
  static_cast<std::atomic<bool>*>(data)->store(true, std::memory_order_release);
}

void install_error_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(&on_x_error);
    std::lock_guard lock(registry().mu);
    registry().previous = previous;
  });
}

}  // namespace

Result<XConnection> XConnection::open() {
  install_error_handler_once();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* name = std::getenv("DISPLAY");
    return Err(std::string("cannot open X display '") + (name ? name : "") + "'");
  }
  // Xlib keeps the address of lost, so the flag lives on the heap and stays put when the
  // XConnection moves.
  auto state = std::make_unique<State>();
  XSetIOErrorExitHandler(dpy, &on_io_error_exit, &state->lost);
  {
    std::lock_guard lock(registry().mu);
    registry().first_error[dpy] = 0;
  }
  return XConnection(dpy, std::move(state));
}

XConnection::XConnection(XConnection&& o) noexcept : dpy_(o.dpy_), state_(std::move(o.state_)) {
  o.dpy_ = nullptr;
}

XConnection& XConnection::operator=(XConnection&& o) noexcept {
  if (this != &o) {
    close();
    dpy_ = o.dpy_;
    state_ = std::move(o.state_);
    o.dpy_ = nullptr;
  }
  return *this;
}

XConnection::~XConnection() { close(); }

void XConnection::close() {
  // A moved-from object also has a null state_, which lost() would read, so it must stop here.
  if (!dpy_) return;
  {
    std::lock_guard lock(registry().mu);
    // Erased before closing: once closed, the same address may be given to a new connection on
    // another thread.
    registry().first_error.erase(dpy_);
  }
  // A lost connection is left alone: closing it would only report the loss again.
  if (!lost()) XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

int XConnection::sync_and_take_error() {
  // The handler runs inside XSync and takes the registry lock, so locking before this call would
  // deadlock.
  XSync(dpy_, False);
  std::lock_guard lock(registry().mu);
  int code = registry().first_error[dpy_];
  registry().first_error[dpy_] = 0;
  return code;
}

bool XConnection::has_input_extensions(int* xi_opcode) const {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  // major and minor go in as the version asked for, 2.2, and come back as what the server
  // supports.
  if (XIQueryVersion(dpy_, &major, &minor) != Success || major < 2) return false;
  int ev_base = 0, err_base = 0, t_major = 0, t_minor = 0;
  if (!XTestQueryExtension(dpy_, &ev_base, &err_base, &t_major, &t_minor)) return false;
  if (xi_opcode) *xi_opcode = opcode;
  return true;
}

}  // namespace tavrine::platform::linux_x11
