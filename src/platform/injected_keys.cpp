/*
 * Hands each announced key sequence to the live listeners, which match incoming synthetic events
 * against their own queue.
 */
#include "platform/injected_keys.h"

#include <algorithm>

namespace tavrine::platform {

bool InjectedKeys::Listener::consume(int keycode, bool press, TimePoint now) {
  std::lock_guard lock(mu_);
  while (!pending_.empty() && now - pending_.front().at > kExpiry) pending_.pop_front();
  // With 37 up, 37 down, 55 down pending, a 37 down event removes the first two entries and leaves
  // 55 down.
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) {
    return e.key.keycode == keycode && e.key.press == press;
  });
  if (it == pending_.end()) return false;
  pending_.erase(pending_.begin(), it + 1);
  return true;
}

std::shared_ptr<InjectedKeys::Listener> InjectedKeys::listen() {
  auto listener = std::make_shared<Listener>();
  std::lock_guard lock(mu_);
  // Only a weak reference is kept, so dropping the returned pointer ends the listening.
  listeners_.push_back(listener);
  return listener;
}

void InjectedKeys::expect(const std::vector<InjectedKey>& keys, TimePoint now) {
  std::vector<std::shared_ptr<Listener>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(listeners_, [](const std::weak_ptr<Listener>& w) { return w.expired(); });
    for (auto& w : listeners_) {
      if (auto l = w.lock()) live.push_back(std::move(l));
    }
  }
  // Listener locks are taken after the list lock is released, so the two are never held together
  // here.
  for (auto& l : live) {
    std::lock_guard lock(l->mu_);
    for (const auto& k : keys) l->pending_.push_back({k, now});
  }
}

InjectedKeys& injected_keys() {
  static InjectedKeys* keys = new InjectedKeys();
  return *keys;
}

}  // namespace tavrine::platform
