#pragma once
// A keyboard for tests: every monitor started with `factory()` listens to it. Each event is
// delivered to every running listener, and the call returns only once all of them handled
// it, so a test reads the channels right after without waiting.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_monitor.h"

namespace tavrine::platform::key_monitor {

class FakeKeyboard {
 public:
  FakeKeyboard();
  ~FakeKeyboard();
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  KeyTapFactory factory();

  // How the next listeners start.
  void set_trusted(bool trusted);
  void fail_open(std::optional<std::string> error);
  // The next listener never reports that it started (nor that it failed).
  void hang_on_open(bool hang);

  // A plain key goes down or up; a modifier changes the flags (Caps Lock toggles).
  void down(KeyCode code);
  void up(KeyCode code);
  void tap(KeyCode code);
  void send(const TapEvent& event);
  void send_disabled(TapEventType type);

  std::size_t listeners() const;
  int reenabled() const;
  // Ends every listener: their monitor threads end and their channels close.
  void disconnect();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint64_t flags_ = 0;
};

}  // namespace tavrine::platform::key_monitor
