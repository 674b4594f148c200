/*
 * Fetches a user's link hop by hop and reads bodies under a size limit. For each hop
 * fetch_web_page_response validates the URL, resolves its host, builds a client pinned to the
 * addresses found and sends one request; a redirect supplies the URL for the next round. The final
 * response is returned unread, and the callers judge its status and read it through the limited
 * readers. Because a new client is built for each hop, addresses checked for one host are not
 * reused for another.
 */
#include "commands/web_page/fetch/fetch.hpp"

#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "platform/text/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::commands::web_page::fetch {

namespace validation = security::validation;
using platform::async::Task;

namespace {

// Tab and the bytes 0x20 to 0x7E pass. The cast matters: where char is signed, bytes from 0x80 up
// would compare as negative numbers.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

// Path and query only; the fragment is left out. Path "/a" with query "b=1" gives "/a?b=1", and an
// empty path becomes "/". A query that is present but empty still adds the "?".
std::string request_target(const Url& url) {
    std::string target = url.path_text();
    if (target.empty()) target = "/";
    if (url.query) target += "?" + *url.query;
    return target;
}

// The port is added only if the URL holds one: host "h" with port 8080 gives "h:8080", without a
// port just "h".
std::string host_header(const Url& url) {
    std::string header = url.host.value_or("");
    if (url.port) header += fmt::format(":{}", *url.port);
    return header;
}

} // namespace

std::optional<std::string> WebPageResponse::visible_header(std::string_view name) const {
    auto value = header(name);
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> WebPageResponse::content_length() const {
    auto value = header("Content-Length");
    // Nineteen digits at most: the largest such number, 9999999999999999999, is below the 64-bit
    // maximum of 18446744073709551615, so stoull cannot overflow. Longer values count as no
    // declared length, as do signs and spaces.
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    if (!std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoull(*value);
}

// The connection goes to the client's addresses, while the host name and Host header still name
// the site. "identity" asks for an uncompressed body, the only kind the reader accepts.
Task<Result<std::unique_ptr<platform::net::PinnedResponse>>> WebPageClient::get(const Url& url,
                                                                                 std::string accept) const {
    platform::net::PinnedRequest request;
    request.tls = url.scheme == "https";
    request.host = host;
    request.host_header = host_header(url);
    request.target = request_target(url);
    request.headers = {{"Accept", std::move(accept)},
                       {"Accept-Encoding", "identity"},
                       {"User-Agent", std::string(kUserAgent)}};
    request.addresses = addresses;
    request.connect_timeout = connect_timeout;
    request.total_timeout = total_timeout;
    request.extra_trust_anchors_pem = extra_trust_anchors_pem;
    return platform::net::send_pinned(std::move(request));
}

// An empty address list is refused, since there would be nothing to pin to. The total time-out and
// extra trust anchors come from the current seams; the connect time-out keeps its default of ten
// seconds.
Result<WebPageClient> build_web_page_client(std::string host, std::vector<SocketAddress> addresses) {
    if (addresses.empty()) {
        return Err(AppError::invalid_response("Failed to initialize web preview client: no address to connect to"));
    }
    WebPageClient client;
    client.host = std::move(host);
    client.addresses = std::move(addresses);
    auto seams = validation::current_fetch_seams();
    client.total_timeout = seams.total_timeout;
    client.extra_trust_anchors_pem = std::move(seams.extra_trust_anchors_pem);
    return client;
}

Task<Result<WebPageResponse>> fetch_web_page_response(Url url, std::string accept) {
    Url current = std::move(url);
    // Hops 0 to 5 make up to six requests, which allows five redirects. The time-outs belong to
    // each hop's client, so they start afresh with each request.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        // Run for redirect targets as well as the first URL, because redirect_target only parses.
        // Moving this out of the loop would let a page redirect to an address that was never
        // validated.
        auto valid = validation::validate_web_page_url_parts(current);
        if (!valid) co_return Err(valid.error());
        if (!current.host) co_return Err(AppError::invalid_argument("URL must include a host."));
        auto addresses = co_await validation::resolve_public_socket_addresses(current);
        if (!addresses) co_return Err(addresses.error());
        auto client = build_web_page_client(*current.host, std::move(*addresses));
        if (!client) co_return Err(client.error());
        // `accept` is passed as a copy, since the next hop sends it again.
        auto sent = co_await client->get(current, accept);
        // A head the reader refused for its codings is the page's fault, not the network's.
        if (!sent && sent.error().kind() == ErrorKind::InvalidResponse) co_return Err(sent.error());
        if (!sent) co_return Err(AppError::network_error(fmt::format("Failed to fetch page: {}", sent.error().detail())));
        // The response keeps its own copy of the URL that answered, so final_url() gives the
        // address after redirects.
        WebPageResponse response{current, std::move(*sent)};
        const long status = response.status();
        if (status < 300 || status > 399) co_return std::move(response);
        // Checked before the Location header is read: a sixth redirect fails as one too many,
        // whatever its target.
        if (hop == kMaxRedirects) co_return Err(AppError::invalid_response("Page redirected too many times."));
        auto next = response_body::redirect_target(current, response);
        if (!next) co_return Err(next.error());
        current = std::move(*next);
    }
    co_return Err(AppError::invalid_response("Page redirected too many times."));
}

Result<void> check_page_status(const WebPageResponse& response) {
    const long status = response.status();
    if (status >= 200 && status <= 299) return {};
    return Err(AppError::invalid_response(fmt::format("Page returned HTTP status {}", platform::net::status_text(status))));
}

Result<void> validate_web_page_content_encoding(const WebPageResponse& response) {
    // The reader judged the head already; this says so to a caller that asks.
    return platform::net::check_pinned_codings(response.response->headers());
}

} // namespace tovalo::commands::web_page::fetch

namespace tovalo::commands::web_page::fetch::response_body {

Result<Url> redirect_target(const Url& current, const WebPageResponse& response) {
    auto location = response.visible_header("Location");
    if (!location) return Err(AppError::invalid_response("Redirect missing Location header."));
    // A relative Location is resolved against the current URL: "c" received at path "/a/b" leads
    // to "/a/c" on the same host.
    auto next = platform::url::parse(*location, &current);
    if (!next) return Err(AppError::invalid_response("Redirect target is invalid."));
    return std::move(*next);
}

// What `buffer` already holds counts towards the limit. With a limit of 10 and 6 bytes held, a
// chunk of 4 is taken and a chunk of 5 is refused before it is appended.
Task<Result<void>> append_body_limited(platform::net::PinnedResponse& response, std::string& buffer,
                                       std::uint64_t max_bytes) {
    while (true) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) co_return Err(AppError::network_error(fmt::format("Failed to read content: {}", chunk.error().detail())));
        // A successful read without a chunk marks the end of the body.
        if (!*chunk) co_return Result<void>{};
        const std::uint64_t size = (*chunk)->size();
        // The sum stops at the 64-bit maximum instead of wrapping round to a small number that
        // would pass the check.
        const std::uint64_t total = buffer.size() > UINT64_MAX - size ? UINT64_MAX : buffer.size() + size;
        if (total > max_bytes) {
            co_return Err(AppError::invalid_response(
                fmt::format("Content is too large to preview: more than {} bytes", max_bytes)));
        }
        buffer += **chunk;
    }
}

// Takes the response by value, so the body's source lives as long as the read. On failure the
// partial buffer is dropped and only the error is returned.
Task<Result<std::string>> read_response_bytes_limited(WebPageResponse response, std::uint64_t max_bytes) {
    std::string buffer;
    auto read = co_await append_body_limited(*response.response, buffer, max_bytes);
    if (!read) co_return Err(read.error());
    co_return buffer;
}

} // namespace tovalo::commands::web_page::fetch::response_body
