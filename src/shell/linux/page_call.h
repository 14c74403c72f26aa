#pragma once
// A function call into a page's script world with GVariant arguments.
typedef struct _GVariant GVariant;
typedef struct _WebKitWebView WebKitWebView;

namespace tavrine::shell {

// Calls `body` in `world` of the view's page, with `arguments` (a{sv}) as its parameters,
// and does not wait for the result. A floating `arguments` is taken over and released
// here: WebKit only reads the arguments and never sinks them, so a floating reference
// handed to it stays behind forever (one per event delivered).
void call_in_page(WebKitWebView* view, const char* body, GVariant* arguments, const char* world);

}  // namespace tavrine::shell
