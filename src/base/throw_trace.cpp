// Where an exception was thrown, for the crash report of a thread that it ends: by the time
// the thread's catch runs, the stack that threw is gone. Every throw goes through
// __cxa_throw; on threads started by spawn_thread this one notes the stack first and then
// hands over to the runtime's.
#include "base/throw_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <typeinfo>

namespace tavrine {
namespace {
thread_local bool t_watching = false;
thread_local void* t_frames[kMaxThrowFrames];
thread_local int t_count = 0;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
CxaThrow runtime_throw() {
  static const auto next = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}
}  // namespace

void watch_throws_on_this_thread() { t_watching = true; }

std::span<void* const> last_throw_frames() { return {t_frames, static_cast<std::size_t>(t_count)}; }

}  // namespace tavrine

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using namespace tavrine;
  if (t_watching) {
    void* frames[kMaxThrowFrames + 4];
    const int n = ::backtrace(frames, kMaxThrowFrames + 4);
    // Frames of this function (and of whatever stands between it and backtrace(), such as a
    // sanitizer's wrapper) come first: start at the thrower, the address this returns to.
    int first = 1;
    for (int i = 0; i < n; ++i) {
      if (frames[i] == __builtin_return_address(0)) {
        first = i;
        break;
      }
    }
    t_count = std::clamp(n - first, 0, kMaxThrowFrames);
    for (int i = 0; i < t_count; ++i) t_frames[i] = frames[first + i];
  }
  runtime_throw()(object, type, destroy);
  __builtin_unreachable();
}
