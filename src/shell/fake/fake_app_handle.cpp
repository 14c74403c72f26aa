/*
 * Plays the desktop in memory: windows, trays, shortcuts, autostart and monitors are plain data
 * under one lock, with no display needed. A request is noted as text, may meet a failure set
 * beforehand with fail_next, and then changes the stored state, which the accessors return as
 * copies. Tasks given to run_on_main wait until run_pending is called. Those tasks, like the
 * event, menu and shortcut handlers, run on the calling thread after this code has let go of the
 * lock, so they may call back into the handle or wait for another thread that does.
 */
#include "shell/fake/fake_app_handle.h"

#include <fmt/format.h>

namespace tavrine::shell {

using Lock = std::lock_guard<std::recursive_mutex>;

// Runs tasks in the order they were queued, including ones that a running task adds, and returns
// how many ran. A task that always queues another keeps this from returning.
int FakeAppHandle::run_pending() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      Lock l(mu_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

void FakeAppHandle::run_on_main(std::function<void()> task) {
  Lock l(mu_);
  tasks_.push_back(std::move(task));
}

// Hands out a set failure once: the entry is erased, so the next request of that name is no longer
// made to fail. It takes no lock itself, so the caller must hold mu_. A default Status means that
// no failure was set.
Status FakeAppHandle::take_failure(std::string_view request) {
  auto it = failures_.find(request);
  if (it == failures_.end()) return {};
  std::string error = std::move(it->second);
  failures_.erase(it);
  return Err(std::move(error));
}

void FakeAppHandle::record(std::string text) { requests_.push_back(std::move(text)); }

Status FakeAppHandle::create_window(const WindowSpec& spec) {
  Lock l(mu_);
  // Noted before any check, so a request that then fails still shows up in requests().
  record("create " + spec.label);
  if (auto f = take_failure("create_window"); !f) return f;
  if (windows_.count(spec.label)) return Err("a window labelled '" + spec.label + "' already exists");
  // The live values start as copies of the spec's; the setters change only them, and the spec
  // stays as given. Without a position the window starts at the default LogicalPosition.
  FakeWindow w{spec, spec.position.value_or(LogicalPosition{}), spec.size, spec.visible, spec.focused,
               spec.always_on_top};
  windows_.emplace(spec.label, std::move(w));
  return {};
}

bool FakeAppHandle::has_window(std::string_view label) {
  Lock l(mu_);
  return windows_.find(label) != windows_.end();
}

// Defines `it` in the calling function and returns from that function when the label is unknown,
// so it can be used once per scope, with the lock already held.
#define FAKE_WINDOW_OR_FAIL(label)                                                     \
  auto it = windows_.find(label);                                                      \
  if (it == windows_.end()) return Err("no window labelled '" + std::string(label) + "'")

Status FakeAppHandle::show_window(std::string_view label) {
  Lock l(mu_);
  record("show " + std::string(label));
  FAKE_WINDOW_OR_FAIL(label);
  it->second.visible = true;
  return {};
}

Status FakeAppHandle::focus_window(std::string_view label) {
  Lock l(mu_);
  record("focus " + std::string(label));
  FAKE_WINDOW_OR_FAIL(label);
  // Focus is exclusive: the old holder is cleared before the new one is set.
  for (auto& [_, w] : windows_) w.focused = false;
  it->second.focused = true;
  return {};
}

Status FakeAppHandle::close_window(std::string_view label) {
  Lock l(mu_);
  record("close " + std::string(label));
  FAKE_WINDOW_OR_FAIL(label);
  windows_.erase(it);
  return {};
}

Status FakeAppHandle::set_window_size(std::string_view label, LogicalSize size) {
  Lock l(mu_);
  record(fmt::format("size {} {}x{}", label, size.width, size.height));
  FAKE_WINDOW_OR_FAIL(label);
  it->second.size = size;
  return {};
}

Status FakeAppHandle::set_window_position(std::string_view label, LogicalPosition position) {
  Lock l(mu_);
  record(fmt::format("move {} {},{}", label, position.x, position.y));
  FAKE_WINDOW_OR_FAIL(label);
  it->second.position = position;
  return {};
}

Status FakeAppHandle::set_always_on_top(std::string_view label, bool on_top) {
  Lock l(mu_);
  record(fmt::format("on-top {} {}", label, on_top));
  FAKE_WINDOW_OR_FAIL(label);
  it->second.always_on_top = on_top;
  return {};
}

Result<WindowGeometry> FakeAppHandle::window_geometry(std::string_view label) {
  Lock l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Err("no window labelled '" + std::string(label) + "'");
  const auto& w = it->second;
  WindowGeometry g;
  // The casts cut fractions toward zero, so 10.7 becomes 10 and -10.7 becomes -10.
  g.outer_position = {static_cast<std::int32_t>(w.position.x), static_cast<std::int32_t>(w.position.y)};
  g.outer_size = {static_cast<std::uint32_t>(w.size.width), static_cast<std::uint32_t>(w.size.height)};
  // No window frame is modelled: inner and outer size are equal.
  g.inner_size = g.outer_size;
  return g;
}

#undef FAKE_WINDOW_OR_FAIL

std::vector<Monitor> FakeAppHandle::monitors() {
  Lock l(mu_);
  return monitors_;
}

std::optional<Monitor> FakeAppHandle::primary_monitor() {
  Lock l(mu_);
  // set_monitors stores the index unchecked, so one past the list is caught here: index 2 with 2
  // monitors gives nothing.
  if (!primary_ || *primary_ >= monitors_.size()) return std::nullopt;
  return monitors_[*primary_];
}

std::optional<LogicalPosition> FakeAppHandle::pointer_position() {
  Lock l(mu_);
  return pointer_;
}

void FakeAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::vector<std::function<void(const nlohmann::ordered_json&)>> handlers;
  {
    Lock l(mu_);
    emitted_.push_back({std::string(event), payload, {}});
    for (auto& [_, entry] : listeners_)
      if (entry.first == event) handlers.push_back(entry.second);
  }
  // These are copies, so a handler may listen or unlisten here; one removed during this loop is
  // still called for this event.
  for (auto& h : handlers) h(payload);
}

void FakeAppHandle::emit_to_listening_page(std::string_view label, std::string_view event,
                                           const nlohmann::ordered_json& payload) {
  Lock l(mu_);
  // Only noted: no listener is called, and the label is not checked against the windows.
  emitted_.push_back({std::string(event), payload, std::string(label)});
}

ListenerId FakeAppHandle::listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) {
  Lock l(mu_);
  ListenerId id = next_listener_++;
  listeners_[id] = {std::move(event), std::move(handler)};
  return id;
}

void FakeAppHandle::unlisten(ListenerId id) {
  Lock l(mu_);
  listeners_.erase(id);
}

Status FakeAppHandle::create_tray(TraySpec spec) {
  Lock l(mu_);
  record("tray " + spec.id);
  // The set failure comes before the duplicate check and is used up even when the id is taken.
  if (auto f = take_failure("create_tray"); !f) return f;
  if (trays_.count(spec.id)) return Err("a tray icon with id '" + spec.id + "' already exists");
  trays_.emplace(spec.id, std::move(spec));
  return {};
}

Status FakeAppHandle::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  Lock l(mu_);
  record("tray-menu " + std::string(id));
  if (auto f = take_failure("set_tray_menu"); !f) return f;
  auto it = trays_.find(id);
  if (it == trays_.end()) return Err("no tray icon with id '" + std::string(id) + "'");
  it->second.menu = std::move(menu);
  return {};
}

Status FakeAppHandle::set_tray_title(std::string_view id, std::string_view title) {
  Lock l(mu_);
  record("tray-title " + std::string(id));
  if (auto f = take_failure("set_tray_title"); !f) return f;
  auto it = trays_.find(id);
  if (it == trays_.end()) return Err("no tray icon with id '" + std::string(id) + "'");
  it->second.title = std::string(title);
  return {};
}

bool FakeAppHandle::has_tray(std::string_view id) {
  Lock l(mu_);
  return trays_.find(id) != trays_.end();
}

Status FakeAppHandle::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
  Lock l(mu_);
  record("shortcut " + std::string(accelerator));
  if (auto f = take_failure("register_shortcut"); !f) return f;
  shortcuts_.emplace_back(std::string(accelerator), std::move(handler));
  return {};
}

Status FakeAppHandle::enable_autostart() {
  Lock l(mu_);
  record("autostart on");
  // All three autostart calls share the failure name "autostart", so whichever comes next uses it
  // up.
  if (auto f = take_failure("autostart"); !f) return f;
  autostart_ = true;
  return {};
}

Status FakeAppHandle::disable_autostart() {
  Lock l(mu_);
  record("autostart off");
  if (auto f = take_failure("autostart"); !f) return f;
  autostart_ = false;
  return {};
}

Result<bool> FakeAppHandle::autostart_enabled() {
  Lock l(mu_);
  if (auto f = take_failure("autostart"); !f) return Err(f.error());
  return autostart_;
}

Status FakeAppHandle::restart() {
  Lock l(mu_);
  record("restart");
  if (auto f = take_failure("restart"); !f) return f;
  ++restarts_;
  return {};
}

std::vector<FakeAppHandle::Emitted> FakeAppHandle::emitted() const {
  Lock l(mu_);
  return emitted_;
}

std::vector<std::string> FakeAppHandle::requests() const {
  Lock l(mu_);
  return requests_;
}

std::optional<FakeAppHandle::FakeWindow> FakeAppHandle::window(std::string_view label) const {
  Lock l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<TraySpec> FakeAppHandle::tray(std::string_view id) const {
  Lock l(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

bool FakeAppHandle::click_tray_item(std::string_view tray_id, const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    Lock l(mu_);
    auto it = trays_.find(tray_id);
    if (it == trays_.end()) return false;
    bool found = false;
    // Needs an enabled item whose id matches; items with an empty id cannot be clicked, even when
    // item_id is empty too.
    for (const auto& item : it->second.menu) found = found || (!item.id.empty() && item.id == item_id && item.enabled);
    if (!found) return false;
    // Copied so that it can be called after the lock is released, even if it replaces this tray's
    // menu.
    handler = it->second.on_menu;
  }
  if (handler) handler(item_id);
  // True means the item could be clicked, even if the tray has no handler.
  return true;
}

std::vector<std::string> FakeAppHandle::shortcuts() const {
  Lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [acc, _] : shortcuts_) out.push_back(acc);
  return out;
}

bool FakeAppHandle::press_shortcut(std::string_view accelerator, ShortcutState state) {
  std::vector<ShortcutHandler> handlers;
  {
    Lock l(mu_);
    // Compared as text, so "Ctrl+A" and "ctrl+a" are different. Several handlers for one
    // accelerator run in the order they were registered.
    for (const auto& [acc, h] : shortcuts_)
      if (acc == accelerator) handlers.push_back(h);
  }
  for (auto& h : handlers) h(std::string(accelerator), state);
  return !handlers.empty();
}

int FakeAppHandle::restarts() const {
  Lock l(mu_);
  return restarts_;
}

bool FakeAppHandle::autostart() const {
  Lock l(mu_);
  return autostart_;
}

void FakeAppHandle::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  Lock l(mu_);
  monitors_ = std::move(monitors);
  primary_ = primary;
}

void FakeAppHandle::set_pointer(std::optional<LogicalPosition> pointer) {
  Lock l(mu_);
  pointer_ = pointer;
}

void FakeAppHandle::fail_next(std::string request, std::string error) {
  Lock l(mu_);
  // A second failure for the same name replaces the first rather than queueing behind it. The name
  // must be one that a method passes to take_failure, such as "create_tray"; otherwise it has no
  // effect.
  failures_[std::move(request)] = std::move(error);
}

}  // namespace tavrine::shell
