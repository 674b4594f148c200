/*
 * Requests for preview resources arrive on the shell's thread and are posted to the blocking pool,
 * where each is answered. The method is checked first; then the URL is split into a preview id and
 * a path, the path is resolved through the open preview, and the file is read whole. HTML gets the
 * currently published theme and the navigation script before the common headers are put on. Errors
 * returned along the way become 404 responses, while exceptions are logged and leave the request
 * without an answer.
 */
#include "commands/filesystem/html_preview/protocol.hpp"

#include "commands/filesystem/html_preview/document.hpp"
#include "commands/filesystem/html_preview/previews.hpp"
#include "commands/filesystem/html_preview/theme.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/percent.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <exception>
#include <string>

namespace tovalo::commands::filesystem::html_preview::protocol {

using platform::shell::SchemeRequest;
using platform::shell::SchemeResponse;

// Links within the same page, such as "#part", keep their default behaviour. Other plain left
// clicks on links are cancelled, and the three listed protocols are reported to the parent;
// "mailto:" is cancelled without a message. The protocol list repeats kScheme by hand, so the two
// must change together. The text is placed inside a script element and must not contain a closing
// script tag.
const std::string_view kNavigationScript = R"JS((function () {
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var target = event.target;
    if (!(target instanceof Element)) return;
    var anchor = target.closest('a[href]');
    if (!anchor || anchor.hasAttribute('download')) return;
    var destination;
    try {
      destination = new URL(anchor.getAttribute('href'), window.location.href);
    } catch (error) {
      return;
    }
    var here = window.location;
    if (destination.protocol === here.protocol && destination.host === here.host &&
        destination.pathname === here.pathname && destination.search === here.search) return;
    event.preventDefault();
    if (['zel-document:', 'http:', 'https:'].indexOf(destination.protocol) < 0) return;
    window.parent.postMessage({ type: 'tovalo.html.open', href: destination.href }, '*');
  });
  window.parent.postMessage({ type: 'tovalo.html.ready', href: window.location.href }, '*');
})();)JS";

namespace {

constexpr std::string_view kLogTarget = "commands::filesystem::html_preview::protocol";
constexpr std::string_view kHostSuffix = ".localhost";
constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";

// The path is decoded but not yet resolved; resolve_resource decides whether the preview may read
// it.
struct Target {
    std::string preview_id;
    std::string path;
};

// The preview id from the host and the decoded resource path.
Result<Target> parse_target(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || uri.substr(colon + 1, 2) != "//")
        return Err(AppError::validation_error("Invalid HTML preview URL"));
    std::string_view rest = uri.substr(colon + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, authority_end);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (const auto port = host.rfind(':'); port != std::string_view::npos) host = host.substr(0, port);
    if (!host.ends_with(kHostSuffix)) return Err(AppError::validation_error("Invalid HTML preview URL"));
    Target target;
    // Used as written for the lookup, so it has to equal the canonical id recorded at open.
    target.preview_id = std::string(host.substr(0, host.size() - kHostSuffix.size()));

    std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The query and fragment are cut off before decoding, so an encoded "%3F" stays part of the
    // file name.
    path = path.substr(0, path.find_first_of("?#"));
    while (path.starts_with('/')) path.remove_prefix(1);
    target.path = platform::encoding::percent_decode(path);
    if (!platform::text::is_valid_utf8(target.path)) {
        // Counts the bytes that decode properly, to report where the first bad one sits: "a%FFb"
        // decodes to 61 FF 62 and gives index 1.
        std::size_t valid = 0;
        std::size_t length = 0;
        while (valid < target.path.size() && platform::text::decode_utf8(target.path, valid, length)) valid += length;
        return Err(AppError::validation_error(fmt::format("invalid utf-8 sequence from index {}", valid)));
    }
    return target;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

Result<SchemeResponse> serve(const SchemeRequest& request) {
    const Target target = TRY(parse_target(request.uri));
    const auto path = TRY(resolve_resource(target.preview_id, target.path));
    auto body = TRY(read_resource_file(path));
    const std::string content_type = resource_mime_type(path);
    if (document::is_html_file(path)) {
        // Read anew for each request, so a reloaded page shows the latest theme and not the one
        // stored with the preview.
        const auto theme = theme::published_theme();
        // The false asks for the active mode's palette alone, without a colour-scheme media query.
        body = theme::with_theme_bytes(std::move(body), theme ? &*theme : nullptr, false);
        // Added to every HTML body, even when no theme was injected.
        const std::string tail = fmt::format("\n<script>{}</script>", kNavigationScript);
        body.insert(body.end(), tail.begin(), tail.end());
    }
    // Emptied only after the file has been read, so a HEAD fails in the same cases as a GET and
    // has the same content type.
    if (request.method == "HEAD") body.clear();
    return resource_response(200, content_type, std::move(body));
}

} // namespace

// The sandbox directive lacks allow-same-origin, which gives the page an opaque origin. Its
// fetches, even of its own resources, then count as cross-origin and depend on the allow-origin
// header. With no-store a reload asks for the file again, and nosniff makes browsers keep to the
// declared type for scripts and styles.
SchemeResponse resource_response(int status, std::string_view content_type, std::vector<std::uint8_t> body) {
    SchemeResponse out;
    out.status = status;
    out.headers = {
        {"Content-Type", std::string(content_type)},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy",
         "sandbox allow-scripts; object-src 'none'; frame-src https: http:; base-uri 'self'"},
    };
    out.body = std::move(body);
    return out;
}

SchemeResponse response(const SchemeRequest& request) {
    // Answered before the URL is parsed, so an OPTIONS request succeeds even for a closed preview.
    if (request.method == "OPTIONS") return resource_response(204, "text/plain", {});
    if (request.method != "GET" && request.method != "HEAD")
        return resource_response(405, "text/plain", bytes_of("Document resources are read-only."));
    auto served = serve(request);
    // A bad URL, a closed preview, a refused path and a failed read all give 404; the error text
    // in the body tells them apart.
    if (!served) return resource_response(404, kErrorContentType, bytes_of(served.error().to_string()));
    return std::move(*served);
}

void register_scheme(platform::shell::DesktopShellSetup& setup) {
    setup.schemes.emplace_back(std::string(kScheme), [](SchemeRequest request, platform::shell::SchemeResponder respond) {
        // The shell's thread asks (the global runtime's pool); a caller on a
        // runtime keeps the read on its own, whose end then waits for it.
        boost::asio::post(platform::async::Runtime::or_global(nullptr).blocking_pool(),
                          [request = std::move(request), respond = std::move(respond)] {
                              try {
                                  // Returned errors have already become responses inside this
                                  // call, so what reaches the handler below is a thrown exception.
                                  respond(response(request));
                              } catch (const std::exception& e) {
                                  // The dropped responder fails the request in the frame.
                                  LOG_WARN(kLogTarget, "A document request failed: {}", e.what());
                              }
                          });
    });
}

} // namespace tovalo::commands::filesystem::html_preview::protocol
