/*
 * Feeds scripted key events to monitor threads through one shared state, guarded by a mutex and a
 * condition variable. Opening a tap registers a queue for it; sending an event fills the queues
 * and blocks until the handlers have run. Modifier flags are kept on the sending side, outside
 * that lock, so key calls belong on one thread. Disconnecting lets the taps drain their queues and
 * unregister.
 */
#include "platform/fake/fake_keyboard.h"

#include <algorithm>

namespace tavrine::platform::key_monitor {

// Owned jointly by the keyboard and its taps, so a monitor thread can still use it after the
// keyboard is gone.
struct FakeKeyboard::State {
  struct Listener {
    std::deque<TapEvent> queue;
    // send() compares these two counts, because an empty queue alone would not show that the last
    // handler had returned.
    std::size_t delivered = 0;
    std::size_t handled = 0;
    bool running = true;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Listener>> listeners;
  bool trusted = true;
  std::optional<std::string> open_error;
  bool hang = false;
  bool closed = false;
  int reenabled = 0;
};

namespace {

class FakeTap : public KeyTap {
 public:
  explicit FakeTap(std::shared_ptr<FakeKeyboard::State> s) : s_(std::move(s)) {}

  bool trusted() override {
    std::lock_guard lock(s_->mu);
    return s_->trusted;
  }

  Status open() override {
    std::unique_lock lock(s_->mu);
    if (s_->hang) {
      // The wait gives up the mutex, which lets disconnect() set closed and wake this thread.
      s_->cv.wait(lock, [&] { return s_->closed; });
      return Err("fake keyboard closed");
    }
    if (s_->open_error) return Err(*s_->open_error);
    me_ = std::make_shared<FakeKeyboard::State::Listener>();
    // After a disconnect, opening still succeeds, but run() ends as soon as its queue is empty.
    if (s_->closed) me_->running = false;
    s_->listeners.push_back(me_);
    return {};
  }

  void run(const std::function<void(const TapEvent&)>& on_event) override {
    std::unique_lock lock(s_->mu);
    while (true) {
      s_->cv.wait(lock, [&] { return !me_->queue.empty() || !me_->running; });
      if (me_->queue.empty()) break;
      TapEvent e = me_->queue.front();
      me_->queue.pop_front();
      // The handler runs unlocked because it may call reenable(), which takes the same mutex.
      lock.unlock();
      on_event(e);
      lock.lock();
      ++me_->handled;
      s_->cv.notify_all();
    }
    std::erase(s_->listeners, me_);
    s_->cv.notify_all();
  }

  void reenable() override {
    std::lock_guard lock(s_->mu);
    ++s_->reenabled;
  }

  std::string describe() const override { return "fake keyboard active"; }

 private:
  std::shared_ptr<FakeKeyboard::State> s_;
  std::shared_ptr<FakeKeyboard::State::Listener> me_;
};

}  // namespace

FakeKeyboard::FakeKeyboard() : state_(std::make_shared<State>()) {}

FakeKeyboard::~FakeKeyboard() { disconnect(); }

KeyTapFactory FakeKeyboard::factory() {
  return [s = state_] { return std::make_unique<FakeTap>(s); };
}

void FakeKeyboard::set_trusted(bool trusted) {
  std::lock_guard lock(state_->mu);
  state_->trusted = trusted;
}

void FakeKeyboard::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(state_->mu);
  state_->open_error = std::move(error);
}

void FakeKeyboard::hang_on_open(bool hang) {
  std::lock_guard lock(state_->mu);
  state_->hang = hang;
}

void FakeKeyboard::send(const TapEvent& event) {
  std::unique_lock lock(state_->mu);
  // The copied pointers keep each listener alive for the wait below, even if it unregisters
  // meanwhile. Calling send() from inside a handler would block, since that handler's event is not
  // yet counted as handled.
  auto targets = state_->listeners;
  for (auto& l : targets) {
    l->queue.push_back(event);
    ++l->delivered;
  }
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] {
    return std::all_of(targets.begin(), targets.end(),
                       [](const auto& l) { return l->handled == l->delivered || !l->running; });
  });
}

void FakeKeyboard::down(KeyCode code) {
  if (!is_modifier(code)) return send({TapEventType::KeyDown, code, flags_});
  if (code == 57) {
    // With the flag clear, a first press sets it and a second press clears it.
    flags_ ^= modifier_flag(code);
  } else {
    flags_ |= modifier_flag(code);
  }
  send({TapEventType::FlagsChanged, code, flags_});
}

void FakeKeyboard::up(KeyCode code) {
  if (!is_modifier(code)) return send({TapEventType::KeyUp, code, flags_});
  if (code == 57) return;  // the lock changes on the press only
  flags_ &= ~modifier_flag(code);
  send({TapEventType::FlagsChanged, code, flags_});
}

void FakeKeyboard::tap(KeyCode code) {
  down(code);
  up(code);
}

void FakeKeyboard::send_disabled(TapEventType type) { send({type, 0, flags_}); }

std::size_t FakeKeyboard::listeners() const {
  std::lock_guard lock(state_->mu);
  return state_->listeners.size();
}

int FakeKeyboard::reenabled() const {
  std::lock_guard lock(state_->mu);
  return state_->reenabled;
}

void FakeKeyboard::disconnect() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  for (auto& l : state_->listeners) l->running = false;
  state_->cv.notify_all();
  // Each run() removes its own listener, so an empty list means that no tap will call its handler
  // again.
  state_->cv.wait(lock, [&] { return state_->listeners.empty(); });
}

}  // namespace tavrine::platform::key_monitor
