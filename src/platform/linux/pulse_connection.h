#pragma once
// A short-lived connection to the PulseAudio server (or PipeWire's pulse server) driven by
// its own main loop on the calling thread, with a deadline on every wait: a server that
// hangs costs a time-out, never a stuck caller. No server is ever spawned.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace tavrine::platform::linux_pulse {

class PulseConnection {
 public:
  static constexpr std::chrono::milliseconds kTimeout{3000};

  // Connected and ready, or the reason why not.
  static Result<std::unique_ptr<PulseConnection>> connect(std::chrono::milliseconds timeout = kTimeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return ctx_; }
  // Runs the loop until `op` is done (it is released after); false on time-out or when the
  // connection fails.
  bool wait(pa_operation* op);
  // The server's text for the last failure.
  std::string last_error() const;

 private:
  PulseConnection(pa_mainloop* ml, pa_context* ctx, std::chrono::milliseconds timeout)
      : ml_(ml), ctx_(ctx), timeout_(timeout) {}
  bool run_until(const std::function<bool()>& done);

  pa_mainloop* ml_;
  pa_context* ctx_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tavrine::platform::linux_pulse
