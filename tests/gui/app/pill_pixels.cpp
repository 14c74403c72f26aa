// The recording pill as the screen shows it: how much of its waveform stands above silence.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "desktop_harness.h"

// X11 last: it defines Status, None and friends as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrine::e2e {
namespace {

// The bars' colour, #a78bfa, and the most pixels a bar has for silence.
constexpr int kBarRed = 0xa7, kBarGreen = 0x8b, kBarBlue = 0xfa, kTolerance = 16;
constexpr int kBarFloor = 4;

int channel(unsigned long pixel, unsigned long mask) {
  int shift = 0;
  while (mask != 0 && !((mask >> shift) & 1)) ++shift;
  const unsigned long max = mask >> shift;
  return max == 0 ? 0 : static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

Window find_large_pill(Display* dpy) {
  Window root, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || a.width != 310 || a.height != 120) {
      continue;
    }
    // Whatever encoding the locale gave the title, "tavrine" has these bytes.
    XTextProperty name{};
    if (XGetWMName(dpy, kids[i], &name) && name.value) {
      if (std::string(reinterpret_cast<char*>(name.value), name.nitems) == "tavrine") found = kids[i];
      XFree(name.value);
    }
  }
  if (kids) XFree(kids);
  return found;
}

// Columns in the middle of the pill window (where only the waveform has the bars' colour:
// the microphone icon sits further left, the ring's ends further out) that hold more than
// `floor` pixels of it in a row.
int raised_columns(XImage* image, Visual* visual, int width, int height, int floor) {
  int raised = 0;
  for (int x = width * 3 / 10; x < width * 17 / 20; ++x) {
    int run = 0, longest = 0;
    for (int y = 0; y < height; ++y) {
      const unsigned long p = XGetPixel(image, x, y);
      const bool hit = std::abs(channel(p, visual->red_mask) - kBarRed) <= kTolerance &&
                       std::abs(channel(p, visual->green_mask) - kBarGreen) <= kTolerance &&
                       std::abs(channel(p, visual->blue_mask) - kBarBlue) <= kTolerance;
      run = hit ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    if (longest > floor) ++raised;
  }
  return raised;
}

}  // namespace

int raised_wave_columns() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return -1;
  int raised = -1;
  if (Window pill = find_large_pill(dpy)) {
    // The screen, not the window: a transparent window's own pixels stay at its first paint
    // unless a compositor redraws it (the suite runs one).
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes screen;
    XGetWindowAttributes(dpy, root, &screen);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, pill, root, 0, 0, &x, &y, &child);
    const int left = std::max(x, 0), top = std::max(y, 0);
    const int width = std::min(x + 310, screen.width) - left, height = std::min(y + 120, screen.height) - top;
    if (width > 0 && height > 0) {
      if (XImage* image = XGetImage(dpy, root, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                    AllPlanes, ZPixmap)) {
        raised = raised_columns(image, screen.visual, width, height, kBarFloor);
        XDestroyImage(image);
      }
    }
  }
  XCloseDisplay(dpy);
  return raised;
}

bool compositor_running() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const bool running = XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_WM_CM_S0", False)) != 0;
  XCloseDisplay(dpy);
  return running;
}

}  // namespace tavrine::e2e
