// The checks every link passes before the desktop fetches or shows it, and
// the checks of what comes back. Links reach only http and https hosts that
// are neither local names nor non-public addresses, so a link can never make
// the desktop reach the user's own machine, network or private services.
// Everything here but the address resolution is pure and thread-safe.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/net/pinned_http.hpp"
#include "platform/url/whatwg_url.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::web_page::security::validation {

using platform::net::SocketAddress;
using platform::url::IpAddress;
using platform::url::Url;

inline constexpr std::string_view kLocalHostsRefused = "Local network hosts cannot be previewed.";

// Parses `text` exactly as given (browser URL rules) and applies
// validate_web_page_url_parts.
Result<Url> validate_web_page_url(std::string_view text);
// Scheme http or https, no credentials, a host that is no local name and no
// non-public IP literal. Applied again to every redirect target.
Result<void> validate_web_page_url_parts(const Url& url);
// Refuses loopback, private, link-local, shared (100.64/10), benchmarking,
// multicast, reserved and unspecified addresses, and IPv6 forms that carry
// such an IPv4 address (mapped, compatible, NAT64 and 6to4).
Result<void> validate_public_ip(const IpAddress& address);

// The text before the first ";", trimmed and ASCII lower-cased; empty when absent.
std::string normalized_content_type(std::optional<std::string_view> content_type);
// Pages: HTML, XHTML, plain text and Markdown; an absent type passes.
Result<void> validate_web_page_content_type(std::optional<std::string_view> content_type);
// PNG, JPEG, WebP or GIF ("image/jpg" becomes "image/jpeg"); none otherwise.
std::optional<std::string> normalized_web_page_image_content_type(std::string_view content_type);
Result<void> validate_image_bytes_match_content_type(std::span<const std::uint8_t> bytes,
                                                     std::string_view content_type);

// The addresses one hop may connect to: an IP literal is checked as it is;
// a name is resolved (on the blocking pool) and every answer must pass the
// address policy, or the whole host is refused. Never empty on success.
platform::async::Task<Result<std::vector<SocketAddress>>> resolve_public_socket_addresses(Url url);

// Resolves a host name for `port`, blocking; the system resolver in the program.
using HostResolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
// Judges one address a name resolved to; validate_public_ip in the program.
using AddressPolicy = std::function<Result<void>(const IpAddress& address)>;

// How names are resolved and judged, the total time-out of each hop, and the
// certificates (PEM) trusted besides the system's: none in the program, a
// test's own authority in tests.
struct FetchSeams {
    HostResolver resolver;
    AddressPolicy policy;
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    std::string extra_trust_anchors_pem{};
};
// The system resolver, validate_public_ip, 30 s and no extra certificate; in
// test builds, the seams of the innermost live ScopedFetchTestSeams instead.
FetchSeams current_fetch_seams();

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, resolved names go through the given
// resolver and policy, so that tests fetch from a loopback server under a
// made-up name. IP literals in links and redirects are still judged by the
// real rules.
class ScopedFetchTestSeams {
public:
    explicit ScopedFetchTestSeams(FetchSeams seams);
    ~ScopedFetchTestSeams();
    ScopedFetchTestSeams(const ScopedFetchTestSeams&) = delete;
    ScopedFetchTestSeams& operator=(const ScopedFetchTestSeams&) = delete;

private:
    std::optional<FetchSeams> previous_;
};
// The test address policy: loopback addresses pass, every other address is
// judged by validate_public_ip.
Result<void> loopback_allowed_policy(const IpAddress& address);
#endif

} // namespace tovalo::commands::web_page::security::validation
