// Presses and releases keys through XTEST, as a user's keyboard would: "+64" presses X
// keycode 64, "-64" releases it. Each event is synced before the next. Used instead of
// xdotool, which adds modifier presses of its own.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "xtest_keys: no display\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    char sign = argv[i][0];
    int keycode = std::atoi(argv[i] + 1);
    if ((sign != '+' && sign != '-') || keycode < 8 || keycode > 255) {
      std::fprintf(stderr, "xtest_keys: bad event '%s'\n", argv[i]);
      return 2;
    }
    XTestFakeKeyEvent(dpy, static_cast<unsigned>(keycode), sign == '+' ? True : False, CurrentTime);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return 0;
}
