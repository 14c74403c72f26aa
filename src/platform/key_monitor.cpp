/*
 * Turns raw keyboard events into activation, Escape and key-capture messages. Starting a monitor
 * publishes its combination and sender in the hub, then spawns a thread that opens a tap and
 * passes each event to a callback. That callback either feeds the capture mode or updates the set
 * of pressed keys and sends a message when the combination changes state. The hub is how other
 * threads reach a running monitor: they swap the required keys, or switch capture on and off,
 * without touching the tap.
 */
#include "platform/key_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace tavrine::platform::key_monitor {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::key_monitor::linux";

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back('+');
    out += n;
  }
  return out;
}

// Body of the "key-monitor" thread.
Status run_key_monitor(const std::shared_ptr<MonitorHub::Shared>& hub, KeyTap& tap,
                       const Sender<KeyEvent>& tx, const ComboHandle& combo,
                       const Sender<Status>& startup, const std::string& activation_key) {
  // Every failure returns before the successful start-up status is sent, so the starter gets at
  // most one answer from this thread.
  if (!tap.trusted()) return Err("Accessibility permission not granted");
  LOG_INFO("Accessibility permission granted");
  TapCallback callback(hub, tx, combo, &tap);
  if (auto opened = tap.open(); !opened.ok()) return opened;
  LOG_INFO("Key monitor started for '{}' ({}, capture integrated)", activation_key, tap.describe());
  // Sent before run(), which blocks for the listener's whole life; sending it afterwards would
  // make the starter time out.
  startup.send(Status{});
  tap.run([&](const TapEvent& e) { callback(e); });
  return {};
}

}  // namespace

// The bits differ for each code, so keys of the same kind can be told apart: 56 gives 0x02 and 60
// gives 0x04.
std::uint64_t modifier_flag(KeyCode code) {
  switch (code) {
    case 54: return 0x10;
    case 55: return 0x08;
    case 56: return 0x02;
    case 57: return 0x10000;
    case 58: return 0x20;
    case 59: return 0x01;
    case 60: return 0x04;
    case 61: return 0x40;
    case 62: return 0x2000;
    case 63: return 0x800000;
    default: return 0;
  }
}

MonitorHub& process_hub() {
  static MonitorHub* hub = new MonitorHub();  // monitor threads outlive static destruction
  return *hub;
}

TapCallback::TapCallback(std::shared_ptr<MonitorHub::Shared> hub, Sender<KeyEvent> tx,
                         ComboHandle combo, KeyTap* tap)
    : hub_(std::move(hub)), tx_(std::move(tx)), combo_(std::move(combo)), tap_(tap) {}

void TapCallback::operator()(const TapEvent& e) {
  // Checked ahead of capture mode, so a listener that was switched off is turned back on in either
  // mode.
  if (e.type == TapEventType::DisabledByTimeout || e.type == TapEventType::DisabledByUserInput) {
    LOG_WARN("Key listener disabled by the system ({}); re-enabling",
             e.type == TapEventType::DisabledByTimeout ? "TapDisabledByTimeout"
                                                       : "TapDisabledByUserInput");
    if (tap_) tap_->reenable();
    return;
  }
  // While capture is on, events stop here: they produce no KeyEvent and do not change the pressed
  // set.
  if (hub_->capture_active.load(std::memory_order_acquire)) {
    capture(e);
    return;
  }
  switch (e.type) {
    case TapEventType::KeyDown:
      if (is_modifier(e.keycode)) return;
      // Escape is reported straight away and never enters the pressed set through this path.
      if (e.keycode == kEscape) {
        tx_.send(KeyEvent::Escape);
        return;
      }
      update(e.keycode, true);
      return;
    case TapEventType::KeyUp:
      if (is_modifier(e.keycode)) return;
      update(e.keycode, false);
      return;
    case TapEventType::FlagsChanged:
      if (!is_modifier(e.keycode)) return;
      // A flags-changed event does not say press or release, so the key's own bit decides: code 56
      // with flags 0x02 is down, with flags 0 it is up.
      update(e.keycode, (e.flags & modifier_flag(e.keycode)) != 0);
      return;
    default:
      return;
  }
}

// Changes the pressed set and recomputes under one lock, so a hot reload cannot slip in between. A
// repeated key-down inserts nothing new and so yields no second Pressed. The message is sent after
// the lock is released.
void TapCallback::update(KeyCode code, bool down) {
  std::optional<KeyEvent> ev;
  {
    std::lock_guard lock(combo_->mu);
    if (down) {
      combo_->combo.pressed.insert(code);
    } else {
      combo_->combo.pressed.erase(code);
    }
    ev = combo_->combo.recompute();
  }
  if (ev) tx_.send(*ev);
}

void TapCallback::capture(const TapEvent& e) {
  // The names and held keys have no lock of their own, so the thread that starts a capture only
  // raises this flag and the callback does the clearing.
  if (hub_->capture_reset.exchange(false, std::memory_order_acq_rel)) {
    captured_names_.clear();
    capture_held_.clear();
  }
  switch (e.type) {
    case TapEventType::KeyDown:
      if (!is_modifier(e.keycode)) capture_add(e.keycode);
      return;
    case TapEventType::FlagsChanged:
      if (!is_modifier(e.keycode)) return;
      if (e.flags & modifier_flag(e.keycode)) {
        capture_add(e.keycode);
      } else {
        capture_remove(e.keycode);
      }
      return;
    case TapEventType::KeyUp:
      if (!is_modifier(e.keycode)) capture_remove(e.keycode);
      return;
    default:
      return;
  }
}

// Sends the whole combination so far each time a new name joins it. Pressing A and then B sends
// the name of A, then both names joined by '+'. Auto-repeat stops at the insert, and a key without
// a name is still counted as held but sends nothing.
void TapCallback::capture_add(KeyCode code) {
  if (!capture_held_.insert(code).second) return;
  auto name = keycode_to_key_name(code);
  if (!name) return;
  if (std::find(captured_names_.begin(), captured_names_.end(), *name) != captured_names_.end()) return;
  captured_names_.push_back(std::move(*name));
  send_capture_result(join_names(captured_names_));
}

void TapCallback::capture_remove(KeyCode code) {
  capture_held_.erase(code);
  // Names stay until every key is up, so releasing one of two held keys does not shorten the
  // combination. Nothing is sent on release: the last text sent stands, and the next press begins
  // a new combination.
  if (capture_held_.empty()) captured_names_.clear();
}

void TapCallback::send_capture_result(const std::string& text) {
  std::lock_guard lock(hub_->capture_mu);
  // The sender is empty once capture has stopped, which an event already in progress may run into.
  if (hub_->capture_sender) hub_->capture_sender->send(text);
}

Result<Receiver<KeyEvent>> start_key_monitor(MonitorHub& hub, std::string_view activation_key,
                                             const MonitorOptions& options) {
  // Parsed before the hub is touched, so an invalid key leaves the current monitor's registration
  // as it was.
  KeyCodeSet required = parse_activation_keys(activation_key);
  if (required.empty()) {
    return Err(fmt::format("Invalid activation key '{}': no valid keys found", activation_key));
  }
  auto combo = std::make_shared<SharedCombo>();
  combo->combo.required = std::move(required);
  auto shared = hub.shared();
  {
    std::lock_guard lock(shared->combo_mu);
    // Replaces any earlier monitor's entry, so a hot reload acts on the newest one. An older
    // monitor keeps its own handle and goes on with its old combination.
    shared->monitor_combo = combo;
  }
  auto [tx, rx] = make_channel<KeyEvent>();
  {
    std::lock_guard lock(shared->tx_mu);
    shared->monitor_tx = tx;
  }
  auto [startup_tx, startup_rx] = make_channel<Status>();

  Spawner& spawner = options.spawner ? *options.spawner : system_spawner();
  auto thread = spawner.spawn(
      ThreadOptions{"key-monitor", 0},
      [shared, factory = options.tap_factory, tx = std::move(tx), startup_tx = std::move(startup_tx),
       combo, key = std::string(activation_key)]() mutable {
        std::unique_ptr<KeyTap> tap = factory ? factory() : nullptr;
        // A missing factory and a factory that returns null both end in this same error.
        Status result = tap ? run_key_monitor(shared, *tap, tx, combo, startup_tx, key)
                            : Status(Err("No keyboard listener available"));
        if (!result.ok()) {
          LOG_ERROR("Key monitor failed: {}", result.error());
          startup_tx.send(result);
        }
      });
  if (!thread.ok()) return Err(fmt::format("Failed to spawn key-monitor: {}", thread.error()));
  thread->detach();

  auto answer = startup_rx.recv_for(options.startup_timeout);
  // The thread is not stopped on a time-out; the caller just gets no receiver.
  if (answer.status != RecvStatus::Value) return Err("Key monitor startup timed out");
  if (!answer.value->ok()) return Err(answer.value->error());
  return std::move(rx);
}

Status update_activation_key(MonitorHub& hub, std::string_view activation_key) {
  KeyCodeSet required = parse_activation_keys(activation_key);
  if (required.empty()) return Err(fmt::format("Invalid activation key '{}'", activation_key));
  auto shared = hub.shared();
  std::optional<ComboHandle> handle;
  {
    std::lock_guard lock(shared->combo_mu);
    // Copying the handle keeps the combination alive after combo_mu is released, even if a new
    // monitor replaces it.
    handle = shared->monitor_combo;
  }
  if (!handle) return Err("Key monitor not started yet");
  std::optional<KeyEvent> ev;
  {
    std::lock_guard lock((*handle)->mu);
    (*handle)->combo.required = std::move(required);
    // The pressed keys carry over, so the change can take effect at once. If only A is held and
    // the combination goes from A+B to A, this yields Pressed; going back to A+B yields Released.
    ev = (*handle)->combo.recompute();
  }
  LOG_INFO("Activation key updated to '{}' (hot-reload)", activation_key);
  if (ev) {
    std::lock_guard lock(shared->tx_mu);
    if (shared->monitor_tx) shared->monitor_tx->send(*ev);
  }
  return {};
}

Result<Receiver<std::string>> start_key_capture(MonitorHub& hub) {
  auto [tx, rx] = make_channel<std::string>();
  auto shared = hub.shared();
  {
    std::lock_guard lock(shared->capture_mu);
    // A new call replaces the sender, so later results go to the newest receiver only.
    shared->capture_sender = std::move(tx);
  }
  // The exchange returns the previous value: only a call that turns capture on asks for a reset,
  // while one made during a capture keeps the names gathered so far.
  if (!shared->capture_active.exchange(true, std::memory_order_acq_rel)) {
    shared->capture_reset.store(true, std::memory_order_release);
    LOG_INFO("Key capture started (new session)");
  }
  return std::move(rx);
}

void stop_key_capture(MonitorHub& hub) {
  auto shared = hub.shared();
  // Cleared before the sender is dropped, so new events already go back to the activation
  // combination.
  shared->capture_active.store(false, std::memory_order_release);
  {
    std::lock_guard lock(shared->capture_mu);
    shared->capture_sender.reset();
  }
  LOG_INFO("Key capture stopped");
}

bool is_capture_active(const MonitorHub& hub) {
  return hub.shared()->capture_active.load(std::memory_order_acquire);
}

Status update_activation_key(std::string_view activation_key) {
  return update_activation_key(process_hub(), activation_key);
}
Result<Receiver<std::string>> start_key_capture() { return start_key_capture(process_hub()); }
void stop_key_capture() { stop_key_capture(process_hub()); }
bool is_capture_active() { return is_capture_active(process_hub()); }

}  // namespace tavrine::platform::key_monitor
