#include "platform/shell/gtk/web_view_construction.hpp"

namespace tovalo::platform::shell::gtk {

// Kept out of line, so that its frame is on the stack of what it allocates.
[[gnu::noinline]] WebKitWebView* construct_web_view(WebKitWebContext* context, WebKitNetworkSession* session,
                                                    WebKitUserContentManager* content) {
    if (content) {
        return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
                                            session, "user-content-manager", content, nullptr));
    }
    return WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session, nullptr));
}

} // namespace tovalo::platform::shell::gtk
