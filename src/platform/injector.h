#pragma once
// Text injection: puts the text on the clipboard and makes the focused application paste.
// The previous clipboard contents are not kept: the text stays on the clipboard.
#include <chrono>
#include <string_view>

#include "base/result.h"

namespace tavrine::platform::injector {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status set_text(std::string_view text) = 0;
};

class Paster {
 public:
  virtual ~Paster() = default;
  virtual Status paste() const = 0;
};

// The sequence itself: clipboard first, the paste only when the clipboard took the text.
Status inject_with(Clipboard& clipboard, const Paster& paster, std::string_view text);

// The process's clipboard (the X CLIPBOARD selection, served by this process for as long as
// it owns it) and the Ctrl+V paster.
Status inject_text(std::string_view text);

// Waits until some client has fetched the clipboard text set by the latest `inject_text`
// (read it and deleted the property it was written to), or the time-out passes. A process that is about to exit lingers here so that the paste
// it asked for can still fetch the text from it.
bool wait_until_fetched(std::chrono::milliseconds timeout);

}  // namespace tavrine::platform::injector
