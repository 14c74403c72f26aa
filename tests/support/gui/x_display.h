#pragma once
// A connection to the test's X display for tests that read windows, which may go away while
// they are read: X errors are ignored rather than ending the test.
#include <X11/Xlib.h>

#include <memory>

namespace tavrine::test {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

inline DisplayPtr open_display() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return DisplayPtr(XOpenDisplay(nullptr));
}

}  // namespace tavrine::test
