/*
 * Finds client windows by title, asks them to close, reads the focus and drives the pointer on the
 * X display. Every query or request runs on a connection opened for that call alone and quietly
 * gives up without one, so nothing is kept between calls but the window ids that callers hold.
 * Windows are found by walking down from the root, and the focus is matched by climbing up towards
 * it.
 */
#include "x_focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>

#include "support/gui/x_display.h"
#include "support/wait.h"

namespace tavrine::e2e {
namespace {

using test::open_display;

// Reads one window id from a property. A name that no client has interned cannot be set on any
// window, so that case ends early.
std::optional<unsigned long> window_property(Display* d, Window w, const char* name) {
  const Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  // A property of another type comes back with a count of 0, so the count check covers that too.
  // Xlib hands over format 32 items as longs, even where a long has 64 bits, hence the cast.
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

std::optional<ClientWindow> search(Display* d, Window w, const std::string& title, int min_width, int depth) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width >= min_width) {
      ClientWindow out{w, 0, 0, a.width, a.height};
      Window child = 0;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &out.x, &out.y, &child);
      return out;
    }
  }
  if (depth == 0) return std::nullopt;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<ClientWindow> found;
  // XQueryTree lists children from bottom to top, so counting down tries the topmost window first.
  for (unsigned int i = count; i-- > 0 && !found;) found = search(d, children[i], title, min_width, depth - 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<ClientWindow> find_client(const std::string& title, int min_width) {
  auto d = open_display();
  if (!d) return std::nullopt;
  // Depth 3 reaches the root's children, their children and one level below those.
  return search(d.get(), DefaultRootWindow(d.get()), title, min_width, 3);
}

void ask_to_close(const ClientWindow& client) {
  auto d = open_display();
  if (!d) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client.id;
  event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d.get(), client.id, False, NoEventMask, &event);
  XFlush(d.get());
}

bool input_focus_in(unsigned long client) {
  auto d = open_display();
  if (!d) return false;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d.get(), &focus, &revert);
  const Window root = DefaultRootWindow(d.get());
  // PointerRoot (1) and None (0) are no window.
  while (focus > PointerRoot && focus != root) {
    if (focus == client) return true;
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d.get(), focus, &r, &parent, &children, &count)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

unsigned long active_window() {
  auto d = open_display();
  if (!d) return 0;
  return window_property(d.get(), DefaultRootWindow(d.get()), "_NET_ACTIVE_WINDOW").value_or(0);
}

bool window_manager_running() {
  auto d = open_display();
  if (!d) return false;
  return window_property(d.get(), DefaultRootWindow(d.get()), "_NET_SUPPORTING_WM_CHECK").value_or(0) != 0;
}

void pointer_to(int x, int y) {
  auto d = open_display();
  if (!d) return;
  // The last argument is a delay in milliseconds; CurrentTime is 0, so the motion happens at once.
  XTestFakeMotionEvent(d.get(), DefaultScreen(d.get()), x, y, CurrentTime);
  XSync(d.get(), False);
}

void pointer_button(bool down) {
  auto d = open_display();
  if (!d) return;
  XTestFakeButtonEvent(d.get(), 1, down ? True : False, CurrentTime);
  XSync(d.get(), False);
}

}  // namespace tavrine::e2e

namespace tavrine::e2e {

bool close_dashboard(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  // The dashboard is the one "tavrine" window wider than the pill can ever be.
  constexpr int kWiderThanThePill = 600;
  std::optional<ClientWindow> dashboard;
  if (!test::wait_until([&] { return (dashboard = find_client("tavrine", kWiderThanThePill)).has_value(); }, limit))
    return false;
  ask_to_close(*dashboard);
  // find_client sees only viewable windows, so a hidden dashboard counts as closed. The limit
  // applies to each wait, so the whole call can take twice as long.
  return test::wait_until([] { return !find_client("tavrine", kWiderThanThePill).has_value(); }, limit);
}

}  // namespace tavrine::e2e
