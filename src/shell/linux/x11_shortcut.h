#pragma once
// Global shortcuts as X11 key grabs on the root window, on a connection of their own (a
// connection that holds a grab misses the raw key events the key monitor relies on). A
// thread reads the connection and hands each press and release to `post`, which carries
// it to the main thread. Auto-repeat is folded away: holding the keys is one press.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app_handle.h"

namespace tavrine::shell {

class X11Shortcuts {
 public:
  using Post = std::function<void(std::function<void()>)>;
  explicit X11Shortcuts(Post post);
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  // Fails when the text is not a shortcut, there is no display, or another program holds
  // the same grab.
  Status add(std::string_view accelerator, ShortcutHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrine::shell
