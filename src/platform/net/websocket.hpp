// A WebSocket client connection (ws, or wss over the shared TLS set-up) split
// into its two halves: the writer, owned by the one task that sends, and the
// reader, owned by the one task that receives. The two never block each
// other: every operation of the connection runs on one strand of its own, so
// the halves may be used from any task on any thread.
//
// Every write has a deadline; when it passes, the connection is closed, so a
// peer that stops reading cannot hold a writer for good. Reads have no
// deadline (a silent peer is the caller's to notice), and the reader also
// hands over the control frames (pings, pongs) the peer sent, as they come;
// pings are answered with a pong by the connection itself. Incoming messages
// are bounded in size, and only a few wait for the reader at a time.
//
// The connection closes when both halves are gone.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/net/http_client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::net {

// Incoming messages larger than this fail the read (and the connection).
inline constexpr std::size_t kDefaultMaxWebSocketMessageBytes = std::size_t{32} * 1024 * 1024;

struct WebSocketRequest {
    // "ws://host[:port]/path?query" or "wss://...".
    std::string url;
    // Sent with the upgrade request after the protocol's own, in this order.
    // Names must be HTTP tokens and values free of CR, LF and NUL.
    Headers headers;
    // PEM certificates trusted besides the system's own (a test's authority).
    std::string extra_trust_anchors_pem;
    // The name lookup, the TCP connect, the TLS handshake and the upgrade together.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::size_t max_message_bytes = kDefaultMaxWebSocketMessageBytes;
};

// What the reader hands over.
struct WebSocketIncoming {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    // The message, the control frame's payload, or the close reason.
    std::string data;
    // A close frame's status, none when it carried none.
    std::optional<std::uint16_t> close_code;
};

struct WebSocketSendError {
    // The deadline passed (the connection is then closed); else the
    // connection failed, and `message` says how.
    bool timed_out = false;
    std::string message;
};
using WebSocketSent = std::expected<void, WebSocketSendError>;

namespace detail {
class WebSocketSession;
class WebSocketCloser;
struct WebSocketReadState;
struct WebSocketAccess;
} // namespace detail

class WebSocketWriter {
public:
    // One text message, written and flushed within `deadline`.
    async::Task<WebSocketSent> send_text(std::string text, async::Duration deadline);
    async::Task<WebSocketSent> send_binary(std::vector<std::uint8_t> bytes, async::Duration deadline);
    // A close frame without status or reason, within `deadline`; done once
    // the peer has answered it (the closing handshake).
    async::Task<WebSocketSent> send_close(async::Duration deadline);

private:
    friend struct detail::WebSocketAccess;
    WebSocketWriter(std::shared_ptr<detail::WebSocketSession> session, std::shared_ptr<detail::WebSocketCloser> closer)
        : session_(std::move(session)), closer_(std::move(closer)) {}
    std::shared_ptr<detail::WebSocketSession> session_;
    std::shared_ptr<detail::WebSocketCloser> closer_;
};

class WebSocketReader {
public:
    // The next message or control frame, in the order they came. A close
    // frame ends the connection; so does a failure, which is
    // AppError::NetworkError with the transport's text. Reads after the end
    // fail with "WebSocket connection is closed".
    async::Task<Result<WebSocketIncoming>> read();

private:
    friend struct detail::WebSocketAccess;
    WebSocketReader(std::shared_ptr<detail::WebSocketReadState> state, std::shared_ptr<detail::WebSocketCloser> closer)
        : state_(std::move(state)), closer_(std::move(closer)) {}
    // Owned by this half alone: once it goes, the connection stops reading.
    std::shared_ptr<detail::WebSocketReadState> state_;
    std::shared_ptr<detail::WebSocketCloser> closer_;
};

struct WebSocketConnection {
    WebSocketWriter writer;
    WebSocketReader reader;
};

// Connects, within the request's connect time-out, and performs the upgrade.
// Failures are AppError::NetworkError with the transport's text ("WebSocket
// upgrade refused with status 401 Unauthorized", "certificate verify failed:
// ...", "connect timed out after 10 s"); a URL that is not ws or wss is
// AppError::InvalidArgument, and a header that could change what reaches the
// wire AppError::HttpError (as validate_headers words it), both refused unsent. Cancelling the caller leaves
// the attempt to end within its own time-out.
async::Task<Result<WebSocketConnection>> connect_websocket(WebSocketRequest request);

} // namespace tovalo::platform::net
