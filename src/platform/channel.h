/*
 * Passes values between threads through a queue in a ChannelCore that both ends share. send
 * appends under the mutex and wakes the receiver, which waits until a value is there or the sender
 * count reaches zero. Copying a Sender raises that count and reset, also run by the destructor,
 * lowers it; receiver_alive tells senders that the other end is gone. Channels come from
 * make_channel, as default-constructed ends have no core.
 */
#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never blocks; a send whose
// receiver is gone is dropped. The receiver sees the channel closed once every sender is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrine::platform {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  // Starts at 1 for the Sender that make_channel builds, since the constructor taking a core does
  // not count itself.
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Disconnected;
  std::optional<T> value;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->senders;
    }
  }
  // The count stays as it is: the moved-from sender loses its core, so its destructor does
  // nothing.
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  // Taking `o` by value serves copy and move alike; after the swap, its destructor gives up the
  // old channel.
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mu);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return true;
  }

  bool valid() const { return core_ != nullptr; }

  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    // A receiver blocked on an empty queue gets no further value, so it must be woken to notice
    // the zero count.
    if (last) core_->cv.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; nothing once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    // Values queued before the last sender left are still handed out, one per call.
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop(lock);
  }

  Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(core_->mu);
    bool ready = core_->cv.wait_for(lock, timeout,
                                    [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    auto v = pop(lock);
    // The wait ended without a timeout, so an empty queue here means that every sender is gone.
    if (!v) return {RecvStatus::Disconnected, std::nullopt};
    return {RecvStatus::Value, std::move(v)};
  }

  // A value already queued, without waiting.
  std::optional<T> try_recv() {
    std::unique_lock lock(core_->mu);
    return pop(lock);
  }

  bool disconnected() const {
    std::lock_guard lock(core_->mu);
    return core_->queue.empty() && core_->senders == 0;
  }

  bool valid() const { return core_ != nullptr; }

 private:
  // The unnamed parameter makes callers show a lock; the queue may only be touched while the mutex
  // is held.
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    // Set under the mutex that send checks it with, so nothing can be queued after the clear.
    core_->receiver_alive = false;
    core_->queue.clear();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tavrine::platform
