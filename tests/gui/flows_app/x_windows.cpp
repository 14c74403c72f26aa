/*
 * Asks the X server directly about windows and the screen, and posts close requests to it. Each
 * query opens a display connection of its own and keeps nothing between calls, so a result is a
 * snapshot that may be stale by the next call. Without a display the results are empty or zero and
 * a close request does nothing.
 */
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

#include "support/gui/x_display.h"

namespace tavrine::e2e {
namespace {

using test::open_display;

std::string title_of(Display* d, Window w) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return {};
  std::string out = name;
  XFree(name);
  return out;
}

int pid_of(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  // The lookup does not create the atom, so None means that no client has used the name and no
  // window can carry the property.
  if (pid_atom == None) return 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
    return 0;
  int pid = 0;
  // Xlib returns 32-bit property items as an array of longs, 8 bytes each on 64-bit Linux, hence
  // the cast to `unsigned long`.
  if (data && count == 1 && format == 32) pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

}  // namespace

std::vector<TopWindow> top_windows() {
  std::vector<TopWindow> out;
  auto d = open_display();
  if (!d) return out;
  Window root = DefaultRootWindow(d.get()), parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d.get(), root, &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    TopWindow w;
    w.id = children[i];
    w.title = title_of(d.get(), children[i]);
    if (w.title.empty()) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d.get(), children[i], &a)) continue;
    w.x = a.x;
    w.y = a.y;
    w.width = a.width;
    w.height = a.height;
    w.viewable = a.map_state == IsViewable;
    w.pid = pid_of(d.get(), children[i]);
    out.push_back(std::move(w));
  }
  if (children) XFree(children);
  return out;
}

std::vector<TopWindow> shown_windows(const std::string& title) {
  std::vector<TopWindow> out;
  for (auto& w : top_windows())
    if (w.viewable && w.title == title) out.push_back(w);
  return out;
}

void request_close(unsigned long id) {
  auto d = open_display();
  if (!d) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window. That program decides whether to close.
  XSendEvent(d.get(), id, False, NoEventMask, &ev);
  // Waits until the server has processed the message, before the connection goes away.
  XSync(d.get(), False);
}

ScreenSize screen_size() {
  auto d = open_display();
  if (!d) return {};
  ScreenSize out{DisplayWidth(d.get(), DefaultScreen(d.get())), DisplayHeight(d.get(), DefaultScreen(d.get())), 0};
  const Atom work_atom = XInternAtom(d.get(), "_NET_WORKAREA", True);
  if (work_atom == None) return out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d.get(), DefaultRootWindow(d.get()), work_atom, 0, 4, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 4 && format == 32) {
    const auto* area = reinterpret_cast<unsigned long*>(data);
    // The four values are x, y, width and height of the first desktop's work area. On a screen 800
    // high, y 30 and height 730 end at 760, which leaves an inset of 40; a top panel is not
    // counted.
    out.bottom_inset = out.height - static_cast<int>(area[1] + area[3]);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace tavrine::e2e
