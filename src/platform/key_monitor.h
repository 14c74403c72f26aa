#pragma once
// The activation-key monitor: tells the application when the user's activation combination
// becomes held and stops being held, and when Escape goes down; offers a key-capture mode
// that reports the names of the keys the user presses, and a hot reload of the combination.
//
// The keyboard itself comes from a `KeyTap` (XInput2 raw events on Linux, a fake in tests)
// that reports key-down, key-up and flags-changed events in Apple virtual key codes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "platform/channel.h"
#include "platform/key_names.h"

namespace tavrine::platform::key_monitor {

enum class KeyEvent : std::uint8_t { Pressed = 0, Released = 1, Escape = 2, WrongAlt = 3 };

// Edge detector for one combination: yields Pressed when every required key is held,
// Released when that ends, nothing otherwise. Extra held keys do not matter.
template <class K>
struct ActivationCombo {
  std::unordered_set<K> required;
  std::unordered_set<K> pressed;
  bool active = false;

  std::optional<KeyEvent> recompute() {
    bool held = !required.empty();
    for (const auto& k : required) {
      if (!pressed.count(k)) {
        held = false;
        break;
      }
    }
    if (held && !active) {
      active = true;
      return KeyEvent::Pressed;
    }
    if (!held && active) {
      active = false;
      return KeyEvent::Released;
    }
    return std::nullopt;
  }
};

// The combination of one monitor, shared by its tap and the hot reload.
struct SharedCombo {
  std::mutex mu;
  ActivationCombo<KeyCode> combo;
};
using ComboHandle = std::shared_ptr<SharedCombo>;

// Modifier keys: codes 54..63, each with its own flag bit in the event flags.
inline constexpr KeyCode kFirstModifier = 54;
inline constexpr KeyCode kLastModifier = 63;
inline constexpr KeyCode kEscape = 53;
constexpr bool is_modifier(KeyCode code) { return code >= kFirstModifier && code <= kLastModifier; }
// The flag bit of a modifier code, 0 for any other code.
std::uint64_t modifier_flag(KeyCode code);

enum class TapEventType { KeyDown, KeyUp, FlagsChanged, DisabledByTimeout, DisabledByUserInput, Other };

struct TapEvent {
  TapEventType type = TapEventType::Other;
  KeyCode keycode = 0;
  std::uint64_t flags = 0;
};

// One keyboard listener. `open` runs on the "key-monitor" thread and fails with the
// monitor's error text; `run` then delivers events until the listener ends (for a real
// display: never, unless the connection to the display is lost).
class KeyTap {
 public:
  virtual ~KeyTap() = default;
  // Whether the process may listen to the keyboard at all.
  virtual bool trusted() = 0;
  virtual Status open() = 0;
  virtual void run(const std::function<void(const TapEvent&)>& on_event) = 0;
  // Turns a listener that the system switched off back on.
  virtual void reenable() {}
  // The words of the start-up log line, such as "XInput2 raw events active".
  virtual std::string describe() const = 0;
};

using KeyTapFactory = std::function<std::unique_ptr<KeyTap>()>;

// Process-wide monitor state: the newest monitor's combination and sender, and the one
// key-capture mode that every running monitor takes part in.
class MonitorHub {
 public:
  struct Shared {
    std::mutex combo_mu;
    std::optional<ComboHandle> monitor_combo;  // MONITOR_COMBO
    std::mutex tx_mu;
    std::optional<Sender<KeyEvent>> monitor_tx;  // MONITOR_TX
    std::atomic<bool> capture_active{false};     // CAPTURE_ACTIVE
    std::atomic<bool> capture_reset{false};      // CAPTURE_RESET
    std::mutex capture_mu;
    std::optional<Sender<std::string>> capture_sender;  // CAPTURE_SENDER
  };

  MonitorHub() : shared_(std::make_shared<Shared>()) {}
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// The hub of the running process.
MonitorHub& process_hub();

struct MonitorOptions {
  KeyTapFactory tap_factory;
  Spawner* spawner = nullptr;  // the system spawner when null
  std::chrono::steady_clock::duration startup_timeout = std::chrono::seconds(5);
};

// The state the tap callback owns for the life of one listener. Public so that the
// callback's behaviour can be driven directly.
class TapCallback {
 public:
  TapCallback(std::shared_ptr<MonitorHub::Shared> hub, Sender<KeyEvent> tx, ComboHandle combo,
              KeyTap* tap);
  void operator()(const TapEvent& event);

 private:
  void capture(const TapEvent& event);
  void capture_add(KeyCode code);
  void capture_remove(KeyCode code);
  void send_capture_result(const std::string& text);
  void update(KeyCode code, bool down);

  std::shared_ptr<MonitorHub::Shared> hub_;
  Sender<KeyEvent> tx_;
  ComboHandle combo_;
  KeyTap* tap_;
  std::vector<std::string> captured_names_;
  KeyCodeSet capture_held_;
};

Result<Receiver<KeyEvent>> start_key_monitor(MonitorHub& hub, std::string_view activation_key,
                                             const MonitorOptions& options);
Status update_activation_key(MonitorHub& hub, std::string_view activation_key);
Result<Receiver<std::string>> start_key_capture(MonitorHub& hub);
void stop_key_capture(MonitorHub& hub);
bool is_capture_active(const MonitorHub& hub);

// The process's own monitor over the X display.
Result<Receiver<KeyEvent>> start_key_monitor(std::string_view activation_key);
Status update_activation_key(std::string_view activation_key);
Result<Receiver<std::string>> start_key_capture();
void stop_key_capture();
bool is_capture_active();

}  // namespace tavrine::platform::key_monitor
