/*
 * Turns accelerator text into X11 key grabs and reports presses and releases to their handlers.
 * The first add with valid text opens the connection and starts a thread, which polls the X socket
 * and a pipe, matches key events against `grabs` and posts the handlers instead of running them.
 * Callers add grabs while that thread reads them, so `mu` guards the list. Teardown writes to the
 * pipe, joins the thread and only then disconnects, since the loop uses the connection until it
 * ends.
 */
#include "shell/linux/x11_shortcut.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/handle.h"
#include "base/log.h"
#include "base/thread.h"
#include "shell/accelerator.h"

namespace tavrine::shell {
namespace {
constexpr auto kLogTarget = "tavrine_lib::shell::shortcut";

std::uint32_t keysym_for(const std::string& key) {
  if (key.size() == 1) return static_cast<unsigned char>(key[0]);  // Latin-1 keysyms equal the character
  if (key == "space") return 0x20;
  if (key == "return") return 0xff0d;
  if (key == "tab") return 0xff09;
  if (key == "escape") return 0xff1b;
  // A lone "f" has already returned as a single character. Function keys have consecutive keysyms,
  // so "f5" gives 0xffbe + 5 - 1 = 0xffc2.
  if (key[0] == 'f') return 0xffbe + static_cast<std::uint32_t>(std::atoi(key.c_str() + 1)) - 1;
  return 0;
}

std::uint16_t x_modifiers(unsigned mods) {
  std::uint16_t m = 0;
  if (mods & kShift) m |= XCB_MOD_MASK_SHIFT;
  if (mods & kControl) m |= XCB_MOD_MASK_CONTROL;
  if (mods & kAlt) m |= XCB_MOD_MASK_1;
  if (mods & kSuper) m |= XCB_MOD_MASK_4;
  return m;
}

// Caps Lock and Num Lock must not stop a shortcut from firing, so each grab is made with
// every combination of the two.
constexpr std::uint16_t kIgnoredMods[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// An event's state also carries lock and mouse button bits, which dispatch masks off before
// comparing. Control with Num Lock arrives as 0x14 and is compared as 0x04.
constexpr std::uint16_t kRelevantMods =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

}  // namespace

struct X11Shortcuts::Impl {
  struct Grab {
    std::string accelerator;
    xcb_keycode_t keycode;
    std::uint16_t mods;
    ShortcutHandler handler;
  };

  Post post;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  UniqueFd wake_read, wake_write;
  Thread thread;
  std::mutex mu;
  std::vector<Grab> grabs;

  ~Impl() {
    if (wake_write.valid()) {
      // The value of the byte is not looked at; the pipe becoming readable is what ends the loop.
      char c = 'q';
      [[maybe_unused]] auto n = ::write(wake_write.get(), &c, 1);
    }
    if (thread.joinable()) thread.join();
    if (conn) xcb_disconnect(conn);
  }

  Status connect() {
    if (conn) return {};
    int screen_index = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_index);
    if (xcb_connection_has_error(c)) {
      // xcb_connect returns an object even when it fails, and that object still has to be
      // released.
      xcb_disconnect(c);
      return Err("cannot open the X display for the global shortcut");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen the display name selects; the grabs are made on that screen's root
    // window only.
    for (int i = 0; i < screen_index && it.rem; ++i) xcb_screen_next(&it);
    conn = c;
    root = it.data->root;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err("pipe failed");
    wake_read = UniqueFd(fds[0]);
    wake_write = UniqueFd(fds[1]);
    // Started last, because the loop reads conn and wake_read as soon as it runs.
    auto t = spawn_thread({"global-shortcut", 0}, [this] { loop(); });
    if (!t) return Err(t.error());
    thread = std::move(*t);
    return {};
  }

  // The reply is a flat table with `per` keysyms for each keycode. With first = 8 and per = 7, a
  // match at index 213 is k = 30, j = 3, so the keycode is 38. Zero can mean "not found" because X
  // keycodes start at 8.
  xcb_keycode_t keycode_for(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const auto first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto cookie = xcb_get_keyboard_mapping(conn, first, static_cast<std::uint8_t>(count));
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    for (int k = 0; k < count && !found; ++k) {
      for (int j = 0; j < per; ++j) {
        if (syms[k * per + j] == keysym) {
          found = static_cast<xcb_keycode_t>(first + k);
          break;
        }
      }
    }
    std::free(reply);
    return found;
  }

  Status add(std::string_view accelerator, ShortcutHandler handler) {
    auto acc = parse_accelerator(accelerator);
    if (!acc) return Err(acc.error());
    if (auto ok = connect(); !ok) return ok;
    const xcb_keycode_t keycode = keycode_for(keysym_for(acc->key));
    if (!keycode) return Err("no key for " + acc->key + " on this keyboard");
    const std::uint16_t mods = x_modifiers(acc->modifiers);
    std::vector<std::uint16_t> made;
    for (auto extra : kIgnoredMods) {
      auto cookie = xcb_grab_key_checked(conn, 1, root, mods | extra, keycode, XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC);
      // The checked request waits for the server's answer, so a refused grab shows up here and not
      // as an error event in the loop. One refusal undoes the combinations already grabbed,
      // leaving no shortcut that works only with some lock states.
      if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
        const int code = error->error_code;
        std::free(error);
        for (auto undo : made) xcb_ungrab_key(conn, keycode, root, static_cast<std::uint16_t>(mods | undo));
        xcb_flush(conn);
        return Err("shortcut " + std::string(accelerator) + " is taken by another program (X error " +
                   std::to_string(code) + ")");
      }
      made.push_back(extra);
    }
    xcb_flush(conn);
    std::lock_guard l(mu);
    grabs.push_back({std::string(accelerator), keycode, mods, std::move(handler)});
    return {};
  }

  void dispatch(xcb_keycode_t keycode, std::uint16_t state, ShortcutState what) {
    std::lock_guard l(mu);
    for (const auto& g : grabs) {
      if (g.keycode == keycode && (state & kRelevantMods) == g.mods) {
        // The task gets its own copies of the handler and the text, because it may run after
        // `grabs` has been reallocated and the lock released.
        post([handler = g.handler, acc = g.accelerator, what] { handler(acc, what); });
      }
    }
  }

  void loop() {
    const int xfd = xcb_get_file_descriptor(conn);
    xcb_generic_event_t* held = nullptr;  // an event read ahead while folding auto-repeat
    for (;;) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (!held && ::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      // Drains everything xcb has: one read of the socket can queue several events, and poll would
      // not report those already read.
      for (;;) {
        xcb_generic_event_t* ev = held ? held : xcb_poll_for_event(conn);
        held = nullptr;
        if (!ev) break;
        // The top bit only marks events sent by another client, so it is dropped before comparing
        // types.
        const auto type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
          dispatch(k->detail, k->state, ShortcutState::Pressed);
        } else if (type == XCB_KEY_RELEASE) {
          auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
          // Looks only at events already read and does not wait, so a real release is not delayed
          // for a press that may never come.
          xcb_generic_event_t* next = xcb_poll_for_queued_event(conn);
          if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS &&
              reinterpret_cast<xcb_key_press_event_t*>(next)->detail == k->detail &&
              reinterpret_cast<xcb_key_press_event_t*>(next)->time == k->time) {
            // Auto-repeat: a release and a press with the same time stamp. Neither counts.
            std::free(next);
          } else {
            dispatch(k->detail, k->state, ShortcutState::Released);
            // The event has left xcb's queue, so it is kept for the next turn; dropping it would
            // lose a real key event.
            held = next;
          }
        }
        std::free(ev);
      }
      // A broken connection also makes the event call return null; without this check the loop
      // would keep polling a dead socket.
      if (xcb_connection_has_error(conn)) {
        LOG_ERROR("X connection of the global shortcut broke");
        break;
      }
    }
    std::free(held);
  }
};

X11Shortcuts::X11Shortcuts(Post post) : impl_(std::make_unique<Impl>()) { impl_->post = std::move(post); }
X11Shortcuts::~X11Shortcuts() = default;

Status X11Shortcuts::add(std::string_view accelerator, ShortcutHandler handler) {
  auto status = impl_->add(accelerator, std::move(handler));
  if (!status) LOG_WARN("Global shortcut not registered: {}", status.error());
  return status;
}

}  // namespace tavrine::shell
