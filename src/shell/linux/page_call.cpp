/*
 * Sinks the arguments before an asynchronous JavaScript call and drops its reference afterwards;
 * with no callback given, the outcome goes unreported.
 */
#include "shell/linux/page_call.h"

#include <webkit2/webkit2.h>

namespace tavrine::shell {

void call_in_page(WebKitWebView* view, const char* body, GVariant* arguments, const char* world) {
  GVariant* held = arguments ? g_variant_ref_sink(arguments) : nullptr;
  webkit_web_view_call_async_javascript_function(view, body, -1, held, world, nullptr, nullptr, nullptr, nullptr);
  if (held) g_variant_unref(held);
}

}  // namespace tavrine::shell
