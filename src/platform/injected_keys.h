#pragma once
// The keys our own paste posts, so that the key monitors can tell them from the user's:
// a paste must never start a recording. The paster announces the exact sequence before
// posting it; every running monitor then consumes the matching synthetic events. The
// display delivers synthetic events in the order they were posted, so events it dropped
// (a release of a key that was not down) are skipped once a later one matches; anything
// left over expires.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrine::platform {

struct InjectedKey {
  int keycode = 0;
  bool press = false;
};

class InjectedKeys {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kExpiry{2};

  // One monitor's view of the announced keys.
  class Listener {
   public:
    // True when a synthetic event is one our paste posted (it is then used up).
    bool consume(int keycode, bool press, TimePoint now);

   private:
    friend class InjectedKeys;
    struct Entry {
      InjectedKey key;
      TimePoint at;
    };
    std::mutex mu_;
    std::deque<Entry> pending_;
  };

  std::shared_ptr<Listener> listen();
  void expect(const std::vector<InjectedKey>& keys, TimePoint now);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Listener>> listeners_;
};

InjectedKeys& injected_keys();

}  // namespace tavrine::platform
