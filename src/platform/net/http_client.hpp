// The shared HTTP client (libcurl over OpenSSL, peers verified). Requests are
// blocking: callers run them on the runtime's blocking pool, or await
// `send_async`, which does that for them. Each client has a connect time-out
// and a total time-out per request (10 s and 30 s unless configured); a
// request may set its own total time-out. Every wait is bounded: a time-out of
// zero or less is refused, never taken as "none".
//
// Every response body is bounded too (64 MiB unless the request says
// otherwise), counted on the decoded bytes, so a compressed body cannot grow
// past it. Redirects are followed for http and https only, at most 10; on a
// redirect to another origin (scheme, host or port) the credentials of the
// request (Authorization, Cookie, Proxy-Authorization and the headers the
// request names as secret) are dropped for the rest of the chain. A request
// may check every redirect hop itself, stream its body with the response head
// handed over first, and be cancelled from another thread.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest response body a request accepts unless it sets its own.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} * 1024 * 1024;

// Set from any thread to stop a request: a transfer in progress ends within
// about a second (sooner while data flows) with "The request was cancelled".
class CancelFlag {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

// Asked before a redirect to `next_url` is followed; an error ends the
// request with that error.
using RedirectCheck = std::function<Result<void>(std::string_view next_url)>;

// A request body read from an open file, from its position when the request
// starts, in pieces of kFileBodyPieceBytes, so the file is never held in
// memory whole. Exactly `size` bytes are announced and sent; a file that ends
// sooner fails the request.
struct FileBody {
    std::shared_ptr<std::FILE> file;
    std::uint64_t size = 0;
};
inline constexpr std::size_t kFileBodyPieceBytes = 4096;

struct HttpRequest {
    // An HTTP token ("GET", "PROPFIND"); anything else is refused unsent.
    std::string method = "GET";
    // http or https; a URL holding a NUL or another control character is refused.
    std::string url;
    // Names must be HTTP tokens, values free of CR, LF and NUL.
    Headers headers;
    // Names of headers (compared without regard to case) that carry a
    // credential: never sent on past a redirect to another origin, and
    // never shown in a log line.
    std::vector<std::string> secret_headers;
    std::optional<std::string> body;
    // A body streamed from a file instead of `body` (set one of the two).
    std::optional<FileBody> file_body;
    // The total time-out of this request instead of the client's; more than zero.
    std::optional<std::chrono::milliseconds> timeout;
    // The largest body accepted, in decoded bytes; past it the transfer stops
    // with an error naming the limit.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    // Checked before each redirect hop is followed (see RedirectCheck).
    RedirectCheck check_redirect;
    // Stops the request when set (see CancelFlag).
    std::shared_ptr<const CancelFlag> cancel;

    static HttpRequest get(std::string url);
    static HttpRequest post(std::string url);
    HttpRequest& header(std::string name, std::string value);
    // A header holding a credential (an API key, say): see secret_headers.
    HttpRequest& secret_header(std::string name, std::string value);
    // Sets the body to the JSON text and "Content-Type: application/json".
    HttpRequest& json(const nlohmann::json& value);
    HttpRequest& text_body(std::string body, std::string content_type);
};

struct HttpResponse {
    long status = 0;
    // Header lines of the final response, names as the server sent them.
    Headers headers;
    std::string body;

    bool is_success() const { return status >= 200 && status < 300; }
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The body read by the strict JSON reader (platform/json), with its errors.
    Result<nlohmann::json> json() const;
};

// The standard reason phrase of a status ("Not Found"), empty for a status
// without one.
std::string_view reason_phrase(long status);
// The status with its reason phrase, "404 Not Found"; the bare number when
// the status has no standard phrase.
std::string status_text(long status);

// The check every request's headers pass before anything is sent: names
// are HTTP tokens, names and values free of CR, LF and NUL. AppError::HttpError
// naming the header (its printable start) otherwise.
Result<void> validate_headers(const Headers& headers);

// The transfer framing a response's head may name, read from every
// Transfer-Encoding line as one list: none at all, or chunked once and
// nothing else. Both clients undo one level of chunked framing and no other
// coding, so anything more ("chunked, chunked", "gzip, chunked", two lines
// of chunked) would hand the inner framing or coding over as the body.
// AppError::HttpError "Unsupported Transfer-Encoding "{list}": only chunked
// is read" otherwise.
Result<void> check_transfer_coding(const Headers& headers);

// The rules of a response head (and of the trailer after a chunked body)
// that both clients hold to, so that they read one body or refuse alike.
// Each refusal is AppError::HttpError "Invalid response {part}: ..." naming
// the field, where `part` is "head" or "trailer".
//
// A field line is a token, a colon at once, then the value (RFC 9112,
// section 5.1): "Name : value" and a line that names no field are refused.
Result<void> check_field_line(std::string_view line, std::string_view part);
// A line that continues the field before it (an obsolete line folding, RFC
// 9112 section 5.2). libcurl reads it as no line at all: a folded
// Transfer-Encoding or Content-Length would frame the body one way there and
// another way here, so a folding of either is refused; any other field is
// unfolded by its reader.
Result<void> check_continuation_line(std::string_view folded_field, std::string_view part);
// The body's framing by length (RFC 9112, section 6.3): every Content-Length
// line and every member of its list a plain decimal number (1*DIGIT) below
// 2^63, all of them equal, and no Content-Length beside a Transfer-Encoding.
// The length, none without a Content-Length.
Result<std::optional<std::uint64_t>> check_content_length(const Headers& headers);
// Interim heads (1xx) before the final one are read and set aside by both
// clients, but for a 101 Switching Protocols: neither asks for an upgrade,
// and what follows one is of another protocol. Both refuse it so.
inline constexpr std::string_view kUnaskedSwitchRefusal =
    "Invalid response head: 101 Switching Protocols, where no upgrade was asked for";
// A head's line that begins with a CR (but the blank line that ends it):
// libcurl ends the head there, so both refuse one.
inline constexpr std::string_view kCrStartRefusal = "Invalid response head: a line begins with a CR";
// The largest trailer either client reads after a chunked body: that of a head.
inline constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

// The request as a log line may show it: method, the URL without its query
// or fragment (where API keys travel) and with any password in it replaced by
// "[redacted]", and each header with the value of a
// credential (Authorization, Cookie, Proxy-Authorization and the request's
// secret headers) replaced by "[redacted]".
std::string describe(const HttpRequest& request);

// Takes the decoded body of the final response piece by piece (to save it to
// a file, say). An error stops the transfer and becomes the request's result.
using BodySink = std::function<Result<void>(std::string_view piece)>;

// The final response's head, before its body: status, header lines and the
// URL that answered (the last hop of the redirects).
struct ResponseHead {
    long status = 0;
    Headers headers;
    std::string url;
};
// Takes the final response's head before any of its body reaches the body
// sink. An error stops the transfer and becomes the request's result.
using HeadSink = std::function<Result<void>(const ResponseHead& head)>;

// Why a request got no answer, for callers that treat some transport
// failures as "try again later".
enum class TransportFailure {
    None,    // an answer came, or the request failed for another reason
    Connect, // no connection (refused, unreachable, the name not resolved)
    Timeout, // the connect or the whole-request time-out ran out
    Send,    // the connection failed while the request was being sent
    Other,   // any other transport failure (TLS, a reply cut short, ...)
};

// A request's outcome with the kind of its transport failure.
struct SendOutcome {
    Result<HttpResponse> result;
    TransportFailure failure = TransportFailure::None;
    // When the request failed after the final response's head had arrived
    // (its body cut short or past its limit): that head's status; 0 when the
    // failure came before any head, or the request did not fail.
    long status_before_failure = 0;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    struct Options {
        std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
        std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    };

    // Both time-outs must be more than zero (AppError::InvalidArgument otherwise).
    static Result<std::shared_ptr<HttpClient>> create(Options options);
    static Result<std::shared_ptr<HttpClient>> create() { return create(Options{}); }
    // Also trusting the PEM certificates of `extra_trust_anchors_pem` besides
    // the system's own (a server a test made a certificate for).
    static Result<std::shared_ptr<HttpClient>> create(Options options, std::string extra_trust_anchors_pem);
    // `create`, with TCP keep-alive probes on every connection once it has
    // been idle for `idle` (more than zero), repeated at that interval.
    static Result<std::shared_ptr<HttpClient>> create_with_keepalive(Options options, std::chrono::seconds idle);

    // The keep-alive idle time, none when the client sends no probes.
    std::optional<std::chrono::seconds> tcp_keepalive_idle() const { return tcp_keepalive_idle_; }

    const Options& options() const { return options_; }

    // Sends the request and returns the answer whatever its status. Transport
    // failures (refused, TLS, time-out) are AppError::HttpError with curl's
    // text; so are a body past the request's limit, an answer cut short (its
    // head incomplete or its body shorter than its declared length) and a
    // request refused unsent (a method, header or URL that could change what
    // reaches the wire). A time-out of zero or less is AppError::InvalidArgument.
    Result<HttpResponse> send(const HttpRequest& request) const;
    // `send`, handing the final response's body to `sink` instead of keeping
    // it (the returned body is empty). The body limit counts the same way.
    Result<HttpResponse> send_streaming(const HttpRequest& request, const BodySink& sink) const;
    // `send_streaming`, handing the final response's head to `head` first.
    Result<HttpResponse> send_streaming(const HttpRequest& request, const HeadSink& head, const BodySink& sink) const;

    // `send`, telling the kind of a transport failure.
    SendOutcome send_classified(const HttpRequest& request) const;

    // `send` on the runtime's blocking pool.
    async::Task<Result<HttpResponse>> send_async(HttpRequest request) const;
    async::Task<SendOutcome> send_classified_async(HttpRequest request) const;

private:
    explicit HttpClient(Options options) : options_(options) {}
    Result<HttpResponse> perform(const HttpRequest& request, const HeadSink* head, const BodySink* sink,
                                 TransportFailure* failure = nullptr, long* status_before_failure = nullptr) const;
    Options options_;
    std::string trust_anchors_pem_;
    std::optional<std::chrono::seconds> tcp_keepalive_idle_;
};

} // namespace tovalo::platform::net
