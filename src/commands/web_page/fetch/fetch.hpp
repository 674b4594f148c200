// The guarded fetch of user links: every hop is validated, resolved, checked
// address by address and connected to exactly those addresses; redirects
// (at most five) are followed here, never by the client. The response of the
// last hop comes back with its body unread, for the caller to bound.
#pragma once

#include "commands/web_page/security/validation.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/net/pinned_http.hpp"
#include "platform/url/whatwg_url.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::web_page::fetch {

using platform::net::SocketAddress;
using platform::url::Url;

inline constexpr std::string_view kUserAgent = "Tovalo desktop web markdown preview";
inline constexpr std::string_view kPageAccept = "text/html, application/xhtml+xml, text/plain;q=0.9, text/markdown;q=0.8";
inline constexpr std::string_view kImageAccept = "image/png, image/jpeg, image/webp, image/gif";
inline constexpr std::string_view kResourceAccept = "*/*";
inline constexpr int kMaxRedirects = 5;

// The response of the last hop: its head, the URL that answered, and the body
// still on the wire.
struct WebPageResponse {
    Url url;
    std::unique_ptr<platform::net::PinnedResponse> response;

    long status() const { return response->status(); }
    std::optional<std::string> header(std::string_view name) const { return response->header(name); }
    // The header only when it is made of visible ASCII and tabs.
    std::optional<std::string> visible_header(std::string_view name) const;
    // The declared Content-Length, when it is a plain decimal number.
    std::optional<std::uint64_t> content_length() const;
    // The address after redirects, as the URL parser writes it.
    std::string final_url() const { return url.href(); }
};

// One hop's client: the URL's host pinned to the hop's checked addresses.
struct WebPageClient {
    std::string host;
    std::vector<SocketAddress> addresses;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    // Trusted besides the system's certificates (FetchSeams).
    std::string extra_trust_anchors_pem;

    platform::async::Task<Result<std::unique_ptr<platform::net::PinnedResponse>>> get(const Url& url,
                                                                                     std::string accept) const;
};

Result<WebPageClient> build_web_page_client(std::string host, std::vector<SocketAddress> addresses);

platform::async::Task<Result<WebPageResponse>> fetch_web_page_response(Url url, std::string accept);

// A status from 200 to 299, else "Page returned HTTP status {code and reason}".
Result<void> check_page_status(const WebPageResponse& response);

// Only identity bodies are read: every Content-Encoding line absent, empty or
// "identity", and the Transfer-Encoding lines, if any, naming chunked once and
// nothing else (platform::net::check_pinned_codings). The reader holds every
// response to this before any caller sees it; a response it handed over
// passes, unless it is a redirect whose body the reader will not read.
Result<void> validate_web_page_content_encoding(const WebPageResponse& response);

} // namespace tovalo::commands::web_page::fetch

namespace tovalo::commands::web_page::fetch::response_body {

// The Location of a redirect resolved against the current URL (not validated
// here: the next hop validates it).
Result<Url> redirect_target(const Url& current, const WebPageResponse& response);

// The whole body, refused as soon as it would grow past `max_bytes`.
platform::async::Task<Result<std::string>> read_response_bytes_limited(WebPageResponse response,
                                                                      std::uint64_t max_bytes);

// Shared by the limited readers: appends the rest of the body to `buffer`,
// failing as soon as it would exceed `max_bytes` in all.
platform::async::Task<Result<void>> append_body_limited(platform::net::PinnedResponse& response, std::string& buffer,
                                                       std::uint64_t max_bytes);

} // namespace tovalo::commands::web_page::fetch::response_body
