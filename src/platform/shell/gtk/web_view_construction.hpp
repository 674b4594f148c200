// Where the shell's web views are made, as a function of its own.
//
// Internal to platform/shell/gtk; main thread only.
#pragma once

#include <webkit/webkit.h>

namespace tovalo::platform::shell::gtk {

// A new web view of `context` and `session` with the given user content
// manager (none: the view makes an empty one of its own), floating.
//
// WebKit keeps strings it makes while a view is built referred to only from
// its own heap, which the test build's leak checker cannot scan, and none of
// its functions on that path is exported: the leak suppressions name this
// frame to leave them out, so nothing else may be allocated beneath it.
WebKitWebView* construct_web_view(WebKitWebContext* context, WebKitNetworkSession* session,
                                  WebKitUserContentManager* content);

} // namespace tovalo::platform::shell::gtk
