// Name resolution of the guarded fetch, and the seams tests put in its place.
#include "commands/web_page/security/validation.hpp"

#include "platform/async/runtime.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace tovalo::commands::web_page::security::validation {

namespace {

// Asks for both address families and returns the answers in the system's order. This call blocks,
// which is why it is run through resolve_on_pool.
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means that the reason is in errno, so it is read at once, before another call
        // can change it.
        const std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return Err(AppError::network_error(fmt::format("Failed to resolve host: {}", text)));
    }
    // Takes the list over only after success; from here it is freed on every way out, exceptions
    // included.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
    std::vector<IpAddress> addresses;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        IpAddress ip;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
        } else {
            continue;
        }
        addresses.push_back(ip);
    }
    return addresses;
}

#ifdef TOVALO_TEST_SEAMS
std::mutex g_seams_mutex;
std::optional<FetchSeams> g_test_seams;
#endif

// Resolves and judges on the blocking pool; built outside the coroutine body
// so that the lambda's captures are owned once.
platform::async::Task<Result<std::vector<SocketAddress>>> resolve_on_pool(FetchSeams seams, std::string host,
                                                                          std::uint16_t port) {
    return platform::async::spawn_blocking(
        [seams = std::move(seams), host = std::move(host), port]() -> Result<std::vector<SocketAddress>> {
            auto answers = TRY(seams.resolver(host, port));
            std::vector<SocketAddress> accepted;
            for (const auto& ip : answers) {
                // One refused answer refuses the host: the next lookup may return it.
                TRY(seams.policy(ip));
                accepted.push_back(SocketAddress{ip, port});
            }
            // An empty answer is an error, so a successful result holds at least one address that
            // passed the policy.
            if (accepted.empty()) return Err(AppError::invalid_argument("URL host did not resolve to an address."));
            return accepted;
        });
}

} // namespace

FetchSeams current_fetch_seams() {
#ifdef TOVALO_TEST_SEAMS
    {
        std::lock_guard lock(g_seams_mutex);
        if (g_test_seams) return *g_test_seams;
    }
#endif
    // The production values: the system resolver and the public address check. The struct is
    // filled by position, so the order of its members matters here.
    return FetchSeams{&system_resolve, &validate_public_ip, std::chrono::seconds(30), {}};
}

#ifdef TOVALO_TEST_SEAMS
// Saves the seams in force and installs new ones for its lifetime. Nested scopes must end in
// reverse order, or an outer scope's seams would be put back too late.
ScopedFetchTestSeams::ScopedFetchTestSeams(FetchSeams seams) {
    std::lock_guard lock(g_seams_mutex);
    previous_ = std::move(g_test_seams);
    g_test_seams = std::move(seams);
}

ScopedFetchTestSeams::~ScopedFetchTestSeams() {
    std::lock_guard lock(g_seams_mutex);
    g_test_seams = std::move(previous_);
}

Result<void> loopback_allowed_policy(const IpAddress& address) {
    const bool loopback = address.v6 ? address == platform::url::parse_ip_literal("::1")
                                     : (address.v4_value() >> 24) == 127;
    if (loopback) return {};
    return validate_public_ip(address);
}
#endif

// Gives the socket addresses for a URL's host, each one judged before it is returned. The scheme
// and credentials are not looked at here; validate_web_page_url_parts does that.
platform::async::Task<Result<std::vector<SocketAddress>>> resolve_public_socket_addresses(Url url) {
    if (!url.host || url.host->empty()) co_return Err(AppError::invalid_argument("URL must include a host."));
    const auto port = url.port_or_default();
    if (!port) co_return Err(AppError::invalid_argument("URL must include a port."));
    std::string host = *url.host;
    // The literal parser is given the address without its URL brackets: "[::1]" becomes "::1". The
    // size test keeps a lone bracket from being cut.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto ip = platform::url::parse_ip_literal(host)) {
        auto checked = validate_public_ip(*ip);
        if (!checked) co_return Err(checked.error());
        co_return std::vector<SocketAddress>{SocketAddress{*ip, *port}};
    }
    auto resolved = co_await resolve_on_pool(current_fetch_seams(), std::move(host), *port);
    co_return resolved;
}

} // namespace tovalo::commands::web_page::security::validation
