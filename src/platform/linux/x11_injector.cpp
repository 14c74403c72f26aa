#include "platform/linux/x11_injector.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/handle.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/injected_keys.h"
#include "platform/paste_keys.h"
#include "platform/linux/x11_display.h"

// X11 last: it defines Status, None and friends as macros.
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace tavrine::platform::injector {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::injector";

// The clipboard layer's words for a clipboard the system cannot offer.
constexpr auto kNoClipboard =
    "The selected clipboard is not supported with the current system configuration.";

// The X keycode at the position of the V key (evdev KEY_V + 8): used when no key of the
// current layout types "v" (a Cyrillic or Greek group, where applications match Ctrl+V by
// the key's place).
constexpr int kVKeyPosition = 55;

constexpr int kLeftControlPosition = 37;
constexpr int kLeftShiftPosition = 50;
constexpr int kInsertPosition = 118;

using linux_x11::XConnection;

// Latin-1 for the STRING target; characters outside it become '?'.
std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    if (len == 2 && i + 1 < utf8.size()) {
      unsigned cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
      out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    } else {
      out.push_back(len == 1 ? static_cast<char>(b) : '?');
    }
    i += len;
  }
  return out;
}

// The keycode that types `sym` without Shift in the keyboard's current group, or 0. On a
// Dvorak-like layout the key at the V position types "k": Ctrl+K would reach the target.
int keycode_typing(Display* dpy, KeySym sym, int preferred) {
  XkbStateRec state{};
  const int group = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return XKeysymToKeycode(dpy, sym);
  auto types = [&](int kc) {
    if (kc < xkb->min_key_code || kc > xkb->max_key_code) return false;
    const int groups = XkbKeyNumGroups(xkb, kc);
    if (groups == 0) return false;
    // A key with fewer groups than the layout wraps, as the server does by default.
    return XkbKeySymEntry(xkb, kc, 0, group % groups) == sym;
  };
  int found = 0;
  if (types(preferred)) {
    found = preferred;
  } else {
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && found == 0; ++kc) {
      if (types(kc)) found = kc;
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

struct WindowClass {
  std::string instance, name;
};

std::optional<WindowClass> class_of(Display* dpy, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(dpy, w, &hint)) return std::nullopt;
  WindowClass c{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return c;
}

// The first window at or below `w` (breadth first, a few levels) that has a WM_CLASS: the
// client inside a window manager's frame.
std::optional<WindowClass> class_below(Display* dpy, Window w) {
  std::vector<Window> level{w};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window at : level) {
      if (auto c = class_of(dpy, at)) return c;
      Window root, parent;
      Window* kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy, at, &root, &parent, &kids, &n) && kids) {
        next.insert(next.end(), kids, kids + n);
        XFree(kids);
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// The WM_CLASS of the window the keys will reach: the focus window or its nearest ancestor
// that has one, or the client below it; with the focus on the root (or following the
// pointer), the top-level window under the pointer.
std::optional<WindowClass> focused_class(Display* dpy) {
  const Window root = DefaultRootWindow(dpy);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (focus == PointerRoot || focus == root) {
    Window pointer_root = 0, child = 0;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(dpy, root, &pointer_root, &child, &rx, &ry, &wx, &wy, &mask) || child == 0) return std::nullopt;
    focus = child;
  }
  if (focus == 0) return std::nullopt;
  for (Window w = focus; w != 0 && w != root;) {
    if (auto c = class_of(dpy, w)) return c;
    Window r, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &kids, &n)) break;
    if (kids) XFree(kids);
    w = parent;
  }
  return class_below(dpy, focus);
}

std::string_view keys_name(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CtrlV: return "Ctrl+V";
    case PasteKeys::CtrlShiftV: return "Ctrl+Shift+V";
    case PasteKeys::ShiftInsert: return "Shift+Insert";
  }
  return "";
}

int keycode_or(Display* dpy, KeySym sym, int position) {
  const int kc = XKeysymToKeycode(dpy, sym);
  return kc != 0 ? kc : position;
}

}  // namespace

// Owns CLIPBOARD on a private window and answers every request for it on its own thread.
class SelectionServer : public std::enable_shared_from_this<SelectionServer> {
 public:
  static Result<std::shared_ptr<SelectionServer>> instance() {
    static std::mutex mu;
    static std::shared_ptr<SelectionServer>* current = new std::shared_ptr<SelectionServer>();
    std::lock_guard lock(mu);
    if (*current && !(*current)->dead()) return *current;
    auto server = start();
    if (!server.ok()) return server;
    *current = *server;
    return *current;
  }

  Status set_text(std::string_view text) {
    if (text.size() > max_bytes_) {
      return Err(fmt::format(
          "Unknown error while interacting with the clipboard: {} bytes are more than the X "
          "server takes in one selection reply",
          text.size()));
    }
    std::unique_lock lock(mu_);
    // A paste that has just been sent gets its chance to fetch its own text before the next
    // one replaces it.
    cv_.wait_until(lock, last_set_ + kFetchGrace, [&] { return fetched_generation_ >= generation_ || dead_; });
    // Each request is queued and answered on its own: two that meet must not share a slot,
    // or the first would be told of the second's success with its own text never set.
    return submit(Command{0, Command::Kind::SetText, std::string(text)}, lock);
  }

  // Offers the text last set on the PRIMARY selection as well, for the terminals that paste
  // from there.
  Status offer_primary() {
    std::unique_lock lock(mu_);
    return submit(Command{0, Command::Kind::OfferPrimary, {}}, lock);
  }

  bool wait_until_fetched(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return fetched_generation_ >= generation_ || dead_; }) &&
           !dead_;
  }

  bool dead() {
    std::lock_guard lock(mu_);
    return dead_;
  }

 private:
  struct Command {
    enum class Kind { SetText, OfferPrimary };
    std::uint64_t id;
    Kind kind;
    std::string text;
  };

  Status submit(Command cmd, std::unique_lock<std::mutex>& lock) {
    std::uint64_t id = cmd.id = ++next_command_;
    queue_.push_back(std::move(cmd));
    waiting_[id] = std::nullopt;
    std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
      forget(id);
      return Err(fmt::format("Unknown error while interacting with the clipboard: {}",
                             std::strerror(errno)));
    }
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return waiting_[id].has_value() || dead_; });
    std::optional<std::string> outcome = std::move(waiting_[id]);
    forget(id);
    if (!outcome) {
      return Err("Unknown error while interacting with the clipboard: the selection owner did not answer");
    }
    if (!outcome->empty()) return Err(*outcome);
    return {};
  }

  static constexpr auto kFetchGrace = std::chrono::milliseconds(500);

  // Drops a request whose caller stopped waiting; one still queued is never carried out.
  // Called with mu_ held.
  void forget(std::uint64_t id) {
    waiting_.erase(id);
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const Command& c) { return c.id == id; }),
                 queue_.end());
  }

  SelectionServer(XConnection conn, UniqueFd wake) : conn_(std::move(conn)), wake_(std::move(wake)) {}

  static Result<std::shared_ptr<SelectionServer>> start() {
    auto conn = XConnection::open();
    if (!conn.ok()) {
      LOG_DEBUG("No clipboard: {}", conn.error());
      return Err(fmt::format("Clipboard error: {}", kNoClipboard));
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return Err(fmt::format("Clipboard error: {}", kNoClipboard));
    std::shared_ptr<SelectionServer> server(new SelectionServer(std::move(*conn), std::move(wake)));
    server->init_window();
    auto thread = spawn_thread(ThreadOptions{}, [server] { server->serve(); });
    if (!thread.ok()) return Err(fmt::format("Clipboard error: {}", thread.error()));
    thread->detach();
    return server;
  }

  void init_window() {
    Display* dpy = conn_.get();
    window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    primary_ = XA_PRIMARY;
    targets_ = XInternAtom(dpy, "TARGETS", False);
    utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
    text_ = XInternAtom(dpy, "TEXT", False);
    plain_utf8_ = XInternAtom(dpy, "text/plain;charset=utf-8", False);
    plain_ = XInternAtom(dpy, "text/plain", False);
    timestamp_ = XInternAtom(dpy, "TIMESTAMP", False);
    stamp_prop_ = XInternAtom(dpy, "TAVRINE_TIMESTAMP", False);
    long max_words = XExtendedMaxRequestSize(dpy);
    if (max_words == 0) max_words = XMaxRequestSize(dpy);
    max_bytes_ = static_cast<std::size_t>(max_words) * 4 - 1024;
    XFlush(dpy);
  }

  void serve() {
    Display* dpy = conn_.get();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (!conn_.lost()) {
      drain_events();
      if (conn_.lost()) break;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        while (::read(wake_.get(), &n, sizeof n) > 0) {
        }
        run_pending();
      }
    }
    LOG_WARN("The clipboard lost the X display; the text is no longer served");
    std::lock_guard lock(mu_);
    dead_ = true;
    cv_.notify_all();
  }

  void drain_events() {
    Display* dpy = conn_.get();
    while (!conn_.lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == SelectionRequest) {
        answer(ev.xselectionrequest);
      } else if (ev.type == SelectionClear &&
                 (ev.xselectionclear.selection == clipboard_ || ev.xselectionclear.selection == primary_)) {
        // Another client owns the selection now; our text is no longer what it holds.
        std::lock_guard lock(mu_);
        (ev.xselectionclear.selection == clipboard_ ? owned_ : primary_owned_) = false;
        if (!owned_ && !primary_owned_) text_value_.clear();
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        transfer_done(ev.xproperty.window, ev.xproperty.atom);
      }
    }
  }

  // The requestor deletes the property once it has read the text: only then is the
  // transfer over and may this process go away.
  void transfer_done(Window requestor, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (it == transfers_.end()) return;
    std::uint64_t generation = it->generation;
    transfers_.erase(it);
    unwatch_if_idle(requestor);
    std::lock_guard lock(mu_);
    fetched_generation_ = std::max(fetched_generation_, generation);
    cv_.notify_all();
  }

  // Stops the property events of a window none of whose transfers is open: a client we
  // once pasted into must not wake this thread for the rest of its life.
  void unwatch_if_idle(Window requestor) {
    bool open = std::any_of(transfers_.begin(), transfers_.end(),
                            [&](const Transfer& t) { return t.requestor == requestor; });
    if (!open) XSelectInput(conn_.get(), requestor, NoEventMask);
  }

  // Transfers of a text that is no longer ours will not be read any more.
  void drop_transfers_before(std::uint64_t generation) {
    std::vector<Window> dropped;
    for (const auto& t : transfers_) {
      if (t.generation < generation) dropped.push_back(t.requestor);
    }
    transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                    [&](const Transfer& t) { return t.generation < generation; }),
                     transfers_.end());
    for (Window w : dropped) unwatch_if_idle(w);
  }

  void run_pending() {
    while (true) {
      std::optional<Command> cmd;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        cmd = std::move(queue_.front());
        queue_.pop_front();
      }
      run(*cmd);
    }
  }

  void run(Command& cmd) {
    std::string error;
    Time when = 0;
    bool text_to_offer;
    {
      std::lock_guard lock(mu_);
      text_to_offer = owned_;
    }
    Display* dpy = conn_.get();
    if (cmd.kind == Command::Kind::OfferPrimary && !text_to_offer) {
      error = "Unknown error while interacting with the clipboard: no text to offer on the PRIMARY selection";
    } else if (!server_time(&when)) {
      error = "Unknown error while interacting with the clipboard: no answer from the X server";
    } else if (cmd.kind == Command::Kind::OfferPrimary) {
      XSetSelectionOwner(dpy, primary_, window_, when);
      if (XGetSelectionOwner(dpy, primary_) != window_) {
        error = "Unknown error while interacting with the clipboard: XSetSelectionOwner did not take "
                "the PRIMARY selection";
      }
    } else {
      XSetSelectionOwner(dpy, clipboard_, window_, when);
      if (XGetSelectionOwner(dpy, clipboard_) != window_) {
        error = "Unknown error while interacting with the clipboard: XSetSelectionOwner did not take "
                "the CLIPBOARD";
      }
    }
    bool drop_primary = false;
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      if (error.empty() && cmd.kind == Command::Kind::OfferPrimary) {
        primary_owned_ = true;
        primary_time_ = when;
      } else if (error.empty()) {
        owned_ = true;
        owner_time_ = when;
        text_value_ = std::move(cmd.text);
        ++generation_;
        last_set_ = std::chrono::steady_clock::now();
        // A text offered on PRIMARY for one terminal is not what the user selects next.
        drop_primary = std::exchange(primary_owned_, false);
      }
      generation = generation_;
      if (auto it = waiting_.find(cmd.id); it != waiting_.end()) it->second = std::move(error);
      cv_.notify_all();
    }
    if (drop_primary && XGetSelectionOwner(dpy, primary_) == window_) XSetSelectionOwner(dpy, primary_, 0, when);
    drop_transfers_before(generation);
    XFlush(dpy);
  }

  // A server timestamp: the time of a property change on our own window, as ICCCM asks
  // owners to use instead of CurrentTime.
  bool server_time(Time* out) {
    Display* dpy = conn_.get();
    XChangeProperty(dpy, window_, stamp_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    while (!conn_.lost()) {
      XEvent ev;
      if (XCheckTypedWindowEvent(dpy, window_, PropertyNotify, &ev)) {
        if (ev.xproperty.atom == stamp_prop_) {
          *out = ev.xproperty.time;
          return true;
        }
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ::poll(&pfd, 1, static_cast<int>(left.count()));
      XEventsQueued(dpy, QueuedAfterReading);
    }
    return false;
  }

  void answer(const XSelectionRequestEvent& req) {
    Display* dpy = conn_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Obsolete clients leave the property empty and mean the target's name.
    Atom property = req.property == None ? req.target : req.property;

    std::string text;
    bool owned;
    Time owner_time;
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      const bool primary = req.selection == primary_;
      owned = primary ? primary_owned_ : req.selection == clipboard_ && owned_;
      owner_time = primary ? primary_time_ : owner_time_;
      text = text_value_;
      generation = generation_;
    }
    bool fetched = false;
    if (owned && (req.time == CurrentTime || req.time >= owner_time)) {
      if (req.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, plain_utf8_, text_, XA_STRING, plain_};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), static_cast<int>(std::size(list)));
        reply.property = property;
      } else if (req.target == timestamp_) {
        long t = static_cast<long>(owner_time);
        XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == plain_utf8_ || req.target == text_) {
        watch_transfer(req.requestor, property);
        XChangeProperty(dpy, req.requestor, property, req.target == text_ ? utf8_ : req.target, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        reply.property = property;
        fetched = true;
      } else if (req.target == XA_STRING || req.target == plain_) {
        watch_transfer(req.requestor, property);
        std::string latin1 = to_latin1(text);
        XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()),
                        static_cast<int>(latin1.size()));
        reply.property = property;
        fetched = true;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // A requestor that vanished meanwhile only earns an X error, which we ignore.
    XFlush(dpy);
    if (fetched) transfers_.push_back({req.requestor, property, generation});
  }

  // Before the property is written, so that its deletion cannot be missed.
  void watch_transfer(Window requestor, Atom property) {
    XSelectInput(conn_.get(), requestor, PropertyChangeMask);
    transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                    [&](const Transfer& t) { return t.requestor == requestor && t.property == property; }),
                     transfers_.end());
  }

  struct Transfer {
    Window requestor;
    Atom property;
    std::uint64_t generation;
  };

  XConnection conn_;
  UniqueFd wake_;
  std::vector<Transfer> transfers_;  // served text whose requestor has not read it yet
  Window window_ = 0;
  Atom clipboard_ = 0, primary_ = 0, targets_ = 0, utf8_ = 0, text_ = 0, plain_utf8_ = 0, plain_ = 0,
       timestamp_ = 0, stamp_prop_ = 0;
  std::size_t max_bytes_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> queue_;
  // The requests whose callers wait, with the error text once carried out ("" for success).
  std::map<std::uint64_t, std::optional<std::string>> waiting_;
  std::uint64_t next_command_ = 0;
  std::chrono::steady_clock::time_point last_set_{};
  bool owned_ = false;
  Time owner_time_ = 0;
  bool primary_owned_ = false;
  Time primary_time_ = 0;
  std::string text_value_;
  std::uint64_t generation_ = 0;
  std::uint64_t fetched_generation_ = 0;
  bool dead_ = false;
};

Result<X11ClipboardBackend> X11ClipboardBackend::open() {
  auto server = SelectionServer::instance();
  if (!server.ok()) return Err(server.error());
  return X11ClipboardBackend(*server);
}

Status X11ClipboardBackend::set_text(std::string_view text) { return server_->set_text(text); }

Status X11ClipboardBackend::offer_primary() const { return server_->offer_primary(); }

bool X11ClipboardBackend::wait_until_fetched(std::chrono::milliseconds timeout) {
  return server_->wait_until_fetched(timeout);
}

Status CtrlVPaster::paste() const {
  auto conn = XConnection::open();
  if (!conn.ok()) return Err(fmt::format("XOpenDisplay failed: {}", conn.error()));
  Display* dpy = conn->get();
  int ev_base, err_base, major, minor;
  if (!XTestQueryExtension(dpy, &ev_base, &err_base, &major, &minor)) {
    return Err("XTEST extension missing on the X display");
  }

  std::vector<InjectedKey> sequence;
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    for (int mod = 0; mod < 8; ++mod) {
      if (mod == LockMapIndex) continue;  // a lock, not a held key
      for (int k = 0; k < map->max_keypermod; ++k) {
        int kc = map->modifiermap[mod * map->max_keypermod + k];
        if (kc == 0 || !(keys[kc / 8] & (1 << (kc % 8)))) continue;
        bool seen = std::any_of(sequence.begin(), sequence.end(),
                                [&](const InjectedKey& e) { return e.keycode == kc; });
        if (!seen) sequence.push_back({kc, false});
      }
    }
    XFreeModifiermap(map);
  }
  PasteKeys paste_keys = PasteKeys::CtrlV;
  if (auto focused = focused_class(dpy)) {
    paste_keys = paste_keys_for(focused->instance, focused->name);
    if (paste_keys != PasteKeys::CtrlV) LOG_INFO("Pasting into a terminal ({}) with {}", focused->name, keys_name(paste_keys));
  }
  if (paste_keys == PasteKeys::ShiftInsert) {
    if (!primary_source_) return Err("Shift+Insert pastes the PRIMARY selection, which has no text to offer");
    if (auto offered = primary_source_->offer_primary(); !offered.ok()) return offered;
  }
  const int ctrl = keycode_or(dpy, XK_Control_L, kLeftControlPosition);
  const int shift = keycode_or(dpy, XK_Shift_L, kLeftShiftPosition);
  int v = keycode_typing(dpy, XK_v, kVKeyPosition);
  if (v == 0) v = kVKeyPosition;
  std::vector<int> chord;
  switch (paste_keys) {
    case PasteKeys::CtrlV: chord = {ctrl, v}; break;
    case PasteKeys::CtrlShiftV: chord = {ctrl, shift, v}; break;
    case PasteKeys::ShiftInsert: chord = {shift, keycode_or(dpy, XK_Insert, kInsertPosition)}; break;
  }
  for (int kc : chord) sequence.push_back({kc, true});
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) sequence.push_back({*it, false});

  // Announced first, so that no key monitor mistakes the paste for the user's keys.
  injected_keys().expect(sequence, std::chrono::steady_clock::now());
  for (const auto& key : sequence) {
    if (!XTestFakeKeyEvent(dpy, static_cast<unsigned>(key.keycode), key.press ? True : False, CurrentTime)) {
      return Err(key.press ? "XTestFakeKeyEvent key_down failed" : "XTestFakeKeyEvent key_up failed");
    }
  }
  XSync(dpy, False);
  if (conn->lost()) return Err("XTestFakeKeyEvent failed: the X display went away");
  return {};
}

Status inject_text(std::string_view text) {
  auto clipboard = X11ClipboardBackend::open();
  if (!clipboard.ok()) return Err(clipboard.error());
  CtrlVPaster paster(&*clipboard);
  // One paste at a time: each sets its text and sends its keys before the next sets its own.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  return inject_with(*clipboard, paster, text);
}

bool wait_until_fetched(std::chrono::milliseconds timeout) {
  auto server = SelectionServer::instance();
  return server.ok() && (*server)->wait_until_fetched(timeout);
}

}  // namespace tavrine::platform::injector
