#pragma once
// Shared state behind one mutex: copy out, set, or change in place. Keeps the lock short and
// makes holding two locks at once awkward to write.
#include <mutex>
#include <utility>

namespace tavrine {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  template <class Fn>
  auto update(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn>
  auto read(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace tavrine
