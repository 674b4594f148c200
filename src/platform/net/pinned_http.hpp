// A one-request HTTP/1.1 client for fetching links the user gave us, which
// must reach only the addresses the caller has just checked: it connects to
// exactly the socket addresses it is handed (never resolving the host itself,
// never taking a proxy from the environment), while the Host header, TLS
// server name and certificate check still name the URL's host. It follows no
// redirect. The connect time-out and the total time-out (connect, request,
// head and the whole body) are both bounded. The body stays on the wire: the
// caller reads it piece by piece and decides how much it will take.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/url/whatwg_url.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::net {

struct SocketAddress {
    url::IpAddress ip;
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

struct PinnedRequest {
    bool tls = false;
    // The URL's host as the URL writes it: a domain, dotted IPv4 or "[v6]".
    std::string host;
    // Sent as the Host header: the host, with ":port" when the URL names one.
    std::string host_header;
    // "/path?query".
    std::string target;
    // Sent after Host, in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Tried in order; nothing else is ever connected to. Never empty.
    std::vector<SocketAddress> addresses;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    // PEM certificates trusted besides the system's own (a test's authority).
    std::string extra_trust_anchors_pem;
};

// The codings a pinned response may name for a body it hands over: the
// reader takes one level of chunked framing off (check_transfer_coding) and
// decodes no content coding, as its requests ask for none. Every line of a
// coding field counts, as one list. AppError::InvalidResponse "Unsupported
// page transfer encoding: {list}" or "Unsupported page content encoding:
// {coding}" (the first coding other than identity) otherwise.
Result<void> check_pinned_codings(const std::vector<std::pair<std::string, std::string>>& headers);

// A response whose head has been read; the body is read on demand, within
// what is left of the total time-out. The reader judges the codings of every
// head itself (check_pinned_codings): a refused head fails send_pinned,
// except that of a redirect with a Location, which its caller follows
// without its body; reading that body fails with the refusal.
class PinnedResponse {
public:
    virtual ~PinnedResponse();
    long status() const { return status_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The first header of that name (compared without regard to case), its raw bytes.
    std::optional<std::string> header(std::string_view name) const;
    // The next piece of the decoded body (chunked framing removed); none at
    // its end. Failures are AppError::NetworkError (see send_pinned).
    virtual async::Task<Result<std::optional<std::string>>> next_chunk() = 0;

protected:
    long status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// Connects (the first address that answers within the connect time-out),
// sends GET and reads the response head. Failures are AppError::NetworkError:
// a transport failure in the transport's words; a head refused by the rules
// both clients share in their words (check_field_line,
// check_continuation_line, check_content_length, kUnaskedSwitchRefusal in
// http_client.hpp), a start line that is not HTTP's, a head or body cut short
// and a chunked framing that does not hold each named so; a certificate that
// fails the check names why ("certificate verify failed: certificate has
// expired"). A head whose codings the reader cannot undo is
// AppError::InvalidResponse (check_pinned_codings). Interim heads (1xx but
// 101) before the final one are set aside; the heads together, and the
// trailer after a chunked body, are each held to 64 KiB; the trailer's fields
// frame nothing and are not handed over. Lines of a head, of the chunked
// framing and of the trailer may end by LF alone, as the curl client reads
// them.
async::Task<Result<std::unique_ptr<PinnedResponse>>> send_pinned(PinnedRequest request);

} // namespace tovalo::platform::net
