#pragma once
// One connection to the X display, owned. Errors on our connections are logged instead of
// ending the process (Xlib's default), and a lost connection is reported through `lost()`
// instead of exit(). Keeps X11 headers out of every header.
#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"

struct _XDisplay;

namespace tavrine::platform::linux_x11 {

class XConnection {
 public:
  // The display named by $DISPLAY; the error names the display that could not be opened.
  static Result<XConnection> open();

  XConnection(XConnection&&) noexcept;
  XConnection& operator=(XConnection&&) noexcept;
  ~XConnection();

  _XDisplay* get() const { return dpy_; }
  bool lost() const { return state_->lost.load(std::memory_order_acquire); }
  // Waits for the server to handle every request sent; answers the first X error code that
  // came back for them (0: none).
  int sync_and_take_error();

  // Both input extensions the monitor and the paste need: XInput 2 and XTEST.
  bool has_input_extensions(int* xi_opcode = nullptr) const;

 private:
  struct State {
    std::atomic<bool> lost{false};
  };
  XConnection(_XDisplay* dpy, std::unique_ptr<State> state) : dpy_(dpy), state_(std::move(state)) {}
  void close();

  _XDisplay* dpy_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace tavrine::platform::linux_x11
