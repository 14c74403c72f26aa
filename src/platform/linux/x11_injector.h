#pragma once
// Paste on X11: the process owns the CLIPBOARD selection with the text, and a helper thread
// with its own connection serves it to whoever asks, for as long as nobody else takes the
// selection. Then Ctrl+V is posted through XTEST.
#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/injector.h"

namespace tavrine::platform::injector {

class SelectionServer;

class X11ClipboardBackend : public Clipboard {
 public:
  // The process-wide selection server, started on first use; fails without a display.
  static Result<X11ClipboardBackend> open();
  Status set_text(std::string_view text) override;
  bool wait_until_fetched(std::chrono::milliseconds timeout);

 private:
  explicit X11ClipboardBackend(std::shared_ptr<SelectionServer> server) : server_(std::move(server)) {}
  std::shared_ptr<SelectionServer> server_;
};

// Control + the key that types "v" in the current layout (the V position when none does),
// posted through XTEST. Modifiers that are still down (the user may still hold Alt or Super)
// are released first, or the target would see Ctrl+Alt+V, which pastes nothing.
class CtrlVPaster : public Paster {
 public:
  Status paste() const override;
};

}  // namespace tavrine::platform::injector
