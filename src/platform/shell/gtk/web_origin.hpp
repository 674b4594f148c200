// Where the application's own pages live and which documents may use the
// bridge. The pages are served from the custom scheme "tovalo" under the host
// "localhost"; only the top-level frame of a page of that origin gets IPC,
// page events and window creation. Pure functions, testable without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell::gtk {

inline constexpr std::string_view kAppScheme = "tovalo";
inline constexpr std::string_view kAppOrigin = "tovalo://localhost";

// "tovalo://localhost/<page>" for a page name such as "index.html".
std::string app_page_url(std::string_view page);

// True when `uri` is a document of the application's own origin.
bool is_app_origin_uri(std::string_view uri);

// The asset path inside the embedded page bundle for a request URI of the app
// origin ("tovalo://localhost/a/b.js?x#y" gives "a/b.js", the root gives
// "index.html"); nothing for other origins or paths that leave the bundle.
std::optional<std::string> app_asset_path(std::string_view uri);

// Navigations a frame may start: the app origin, documents of the
// "zel-document" scheme, the loopback document preview servers
// (http://<name>.localhost[:port]) and about:blank/about:srcdoc. The
// top-level frame is further kept on the app origin by the shell.
bool is_allowed_frame_navigation(std::string_view uri);

// The MIME type served for an embedded asset, by its extension.
std::string_view mime_type_for_path(std::string_view path);

// Windows that may use the bridge at all: "main" and "session-*".
bool is_bridge_window_label(std::string_view label);

// Events that only the main window may send to the desktop.
bool is_main_window_only_page_event(std::string_view event);
bool page_event_allowed(std::string_view label, std::string_view event);

// The content security policy sent with every page of the app origin.
std::string default_content_security_policy();

} // namespace tovalo::platform::shell::gtk
