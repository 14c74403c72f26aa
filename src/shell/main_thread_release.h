#pragma once
// Sharing an object of the toolkit with worker threads. WebKit's objects (a script message
// reply, its script context) are not thread-safe: they may be held anywhere, but their last
// release must happen on the main thread.
#include <functional>
#include <memory>
#include <utility>

namespace tavrine::shell {

struct MainThread {
  std::function<bool()> is_current;
  std::function<void(std::function<void()>)> post;  // runs a task on the main thread later
};

// Shares `object`. When the last copy is dropped off the main thread, the object is not
// destroyed there: its destruction is posted to the main thread.
template <class T>
std::shared_ptr<T> share_released_on_main(std::unique_ptr<T> object, MainThread main) {
  return std::shared_ptr<T>(object.release(), [main = std::move(main)](T* raw) {
    if (main.is_current()) {
      std::unique_ptr<T> last(raw);
      return;
    }
    main.post([raw] { std::unique_ptr<T> last(raw); });
  });
}

}  // namespace tavrine::shell
