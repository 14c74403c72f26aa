#include "support/gui/pump.h"

#include <glib.h>

namespace tavrine::test {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  // A ticking source keeps the blocking iteration from sleeping past the bound.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

}  // namespace tavrine::test
