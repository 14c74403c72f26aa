#pragma once
// Paste on X11: the process owns the CLIPBOARD selection with the text, and a helper thread
// with its own connection serves it to whoever asks, for as long as nobody else takes the
// selection. Then the focused application's paste keys are posted through XTEST: Ctrl+V, or
// a terminal's own (for the xterm family the text is offered on PRIMARY too).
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
  // Offers the text last set on the PRIMARY selection as well.
  Status offer_primary() const;
  bool wait_until_fetched(std::chrono::milliseconds timeout);

 private:
  explicit X11ClipboardBackend(std::shared_ptr<SelectionServer> server) : server_(std::move(server)) {}
  std::shared_ptr<SelectionServer> server_;
};

// Control + the key that types "v" in the current layout (the V position when none does),
// posted through XTEST. A terminal emulator, told by the focused window's WM_CLASS, gets its
// own paste keys instead: Ctrl+Shift+V, or Shift+Insert for the xterm family, which reads
// PRIMARY, so the text is offered there first through `primary_source`. Modifiers that are
// still down (the user may still hold Alt or Super) are released first, or the target would
// see Ctrl+Alt+V, which pastes nothing.
class CtrlVPaster : public Paster {
 public:
  explicit CtrlVPaster(const X11ClipboardBackend* primary_source = nullptr) : primary_source_(primary_source) {}
  Status paste() const override;

 private:
  const X11ClipboardBackend* primary_source_;
};

}  // namespace tavrine::platform::injector
