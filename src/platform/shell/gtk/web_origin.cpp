/*
 * Decides what counts as the application's own origin, turns request URIs into asset paths, and
 * supplies the rules for frames, page events and content. Origin checks go through one helper that
 * returns what follows the origin, so is_app_origin_uri(), app_asset_path() and the frame check
 * agree on where it ends. The functions keep no state and can be called in any order. Input that
 * is not recognised is refused or, for file types, given a generic answer.
 */
#include "platform/shell/gtk/web_origin.hpp"

#include "platform/shell/shell.hpp"

#include <array>

namespace tovalo::platform::shell::gtk {

namespace {

// Lowers only `text`, and only ASCII letters, so `prefix` must be written in lower case or it can
// never match.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

// The part of `uri` after the app origin, or nothing when the origin differs
// (a longer host such as "tovalo://localhost.evil/" is another origin).
std::optional<std::string_view> app_origin_rest(std::string_view uri) {
    if (!starts_with_ci(uri, kAppOrigin)) return std::nullopt;
    std::string_view rest = uri.substr(kAppOrigin.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
    return rest;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Below every digit value, so callers can test for a bad digit with `< 0`.
    return -1;
}

} // namespace

std::string app_page_url(std::string_view page) {
    std::string url(kAppOrigin);
    // Adds exactly one slash after the origin, whatever the page begins with: "index.html" and
    // "//index.html" give the same URL. The page is not percent-encoded.
    url += '/';
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    url += page;
    return url;
}

bool is_app_origin_uri(std::string_view uri) { return app_origin_rest(uri).has_value(); }

std::optional<std::string> app_asset_path(std::string_view uri) {
    auto rest = app_origin_rest(uri);
    if (!rest) return std::nullopt;
    std::string_view path = *rest;
    // Cut before decoding, so an encoded "%3F" or "%23" remains part of the file name.
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            // Both digits must lie inside the path: "/%4" has size 3 with the sign at 1, and 1 + 2
            // >= 3 refuses it.
            if (i + 2 >= path.size()) return std::nullopt;
            int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Decoded exactly once: "%2541" becomes the text "%41", not "A".
            decoded += char(hi * 16 + lo);
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    // Segments may not leave the bundle or carry control bytes.
    std::string out;
    std::size_t start = 0;
    // Splitting follows decoding, so "%2e%2e" is seen as ".." and "%2F" as a separator. Empty and
    // "." segments are dropped: "/a//./b%20c.js" gives "a/b c.js". The `<=` lets an empty path or
    // a trailing slash yield one last empty segment.
    while (start <= decoded.size()) {
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        std::string_view segment(decoded.data() + start, end - start);
        // Refused outright and not resolved, so even "/a/../b.js", which would stay inside the
        // bundle, gives nothing.
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") {
            for (char c : segment) {
                if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return std::nullopt;
            }
            if (!out.empty()) out += '/';
            out += segment;
        }
        start = end + 1;
    }
    if (out.empty()) return std::string("index.html");
    return out;
}

bool is_allowed_frame_navigation(std::string_view uri) {
    if (is_app_origin_uri(uri)) return true;
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    if (starts_with_ci(uri, "zel-document:")) return true;
    // Loopback preview servers: http://<label>.localhost[:port]/...
    if (starts_with_ci(uri, "http://")) {
        std::string_view rest = uri.substr(7);
        std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
        if (authority.find('@') != std::string_view::npos) return false;
        std::string_view host = authority.substr(0, authority.rfind(':') == std::string_view::npos
                                                        ? authority.size()
                                                        : authority.rfind(':'));
        constexpr std::string_view suffix = ".localhost";
        if (host.size() > suffix.size() &&
            starts_with_ci(host.substr(host.size() - suffix.size()), suffix)) {
            return true;
        }
    }
    return false;
}

std::string_view mime_type_for_path(std::string_view path) {
    struct Entry {
        std::string_view ext;
        std::string_view mime;
    };
    // The count must equal the number of rows. With too few rows the rest would have empty
    // extensions, which match every path left over and return an empty type.
    static constexpr std::array<Entry, 28> table{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        // Media previews served through asset: URLs.
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".webm", "video/webm"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".flac", "audio/flac"},
        {".pdf", "application/pdf"},
    }};
    // Compares the end of the path, with case: "a.PNG" falls through to the generic type. Each
    // extension starts with its only dot, so no two rows match the same path and their order does
    // not matter.
    for (const auto& entry : table) {
        if (path.size() >= entry.ext.size() && path.substr(path.size() - entry.ext.size()) == entry.ext) {
            return entry.mime;
        }
    }
    return "application/octet-stream";
}

bool is_bridge_window_label(std::string_view label) {
    return label == kMainWindowLabel || is_session_window_label(label);
}

bool is_main_window_only_page_event(std::string_view event) {
    return event == "app-close-session-save-acknowledged" || event == "app-graceful-restart-requested";
}

bool page_event_allowed(std::string_view label, std::string_view event) {
    // The window is checked before the event, so an unknown label is refused whatever it sends.
    // Session windows may send any event except the two reserved ones; other event names are not
    // checked here.
    if (!is_bridge_window_label(label)) return false;
    return !is_main_window_only_page_event(event) || label == kMainWindowLabel;
}

std::string default_content_security_policy() {
    // The pages are embedded: scripts come only from the app origin, never
    // from remote hosts or inline text.
    return "default-src 'self' blob:; "
           "object-src 'none'; "
           "base-uri 'none'; "
           "connect-src 'self' https:; "
           "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
           "script-src 'self' 'wasm-unsafe-eval'; "
           "frame-src 'self' zel-document: http://*.localhost:* asset:; "
           "font-src 'self' data: https://fonts.gstatic.com; "
           "img-src 'self' blob: data: asset:; "
           "media-src 'self' blob: asset:; "
           "worker-src 'self' blob:; "
           "child-src 'self' blob: asset:";
}

} // namespace tovalo::platform::shell::gtk
