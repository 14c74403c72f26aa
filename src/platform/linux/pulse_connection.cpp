/*
 * Makes PulseAudio's asynchronous client library behave as if it were blocking. connect() builds
 * the loop and context and waits until the context is ready or has failed; wait() does the same
 * for one operation. Both rest on run_until(), which turns the loop on the calling thread, so
 * callbacks run inside these calls.
 */
#include "platform/linux/pulse_connection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <fmt/format.h>

namespace tavrine::platform::linux_pulse {

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(std::chrono::milliseconds timeout) {
  pa_mainloop* ml = pa_mainloop_new();
  if (!ml) return Err("cannot create a PulseAudio main loop");
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "tavrine");
  if (!ctx) {
    pa_mainloop_free(ml);
    return Err("cannot create a PulseAudio context");
  }
  // From here the object owns both handles, and the early returns below free them through its
  // destructor.
  std::unique_ptr<PulseConnection> conn(new PulseConnection(ml, ctx, timeout));
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Err(fmt::format("cannot connect to PulseAudio: {}", conn->last_error()));
  }
  // Failure also ends the wait, so a refused connection does not use up the time-out.
  bool ready = conn->run_until([ctx] {
    auto s = pa_context_get_state(ctx);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!ready) return Err("PulseAudio did not answer in time");
  if (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    return Err(fmt::format("cannot connect to PulseAudio: {}", conn->last_error()));
  }
  return conn;
}

PulseConnection::~PulseConnection() {
  // The context uses the loop, so the loop is freed last.
  pa_context_disconnect(ctx_);
  pa_context_unref(ctx_);
  pa_mainloop_free(ml_);
}

bool PulseConnection::run_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Microseconds in an int: the default 3000 ms is 3,000,000, and a time-out must stay below
    // about 2147 s to fit.
    if (pa_mainloop_prepare(ml_, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(ml_) < 0) return false;
    if (pa_mainloop_dispatch(ml_) < 0) return false;
  }
  return true;
}

bool PulseConnection::wait(pa_operation* op) {
  if (!op) return false;
  bool done = run_until([&] {
    return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
           !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
  });
  bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  // Cancelled so that its callback cannot run later with a pointer to the caller's dead locals.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

std::string PulseConnection::last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

}  // namespace tavrine::platform::linux_pulse
