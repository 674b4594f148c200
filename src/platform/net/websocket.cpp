#include "platform/net/websocket.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/awaitable_io.hpp"
#include "platform/net/tls_client.hpp"
#include "platform/url/whatwg_url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <variant>

namespace tovalo::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using async::Task;

// Named, not anonymous: the folder's files share unity batches.
namespace websocket_impl {

// Messages (and control frames) read ahead of the reader; the read loop waits
// for room before it reads on.
constexpr std::size_t kReadAhead = 4;

constexpr std::string_view kClosedText = "WebSocket connection is closed";

std::string duration_text(async::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

} // namespace websocket_impl

namespace detail {

// What the read loop hands the reader: an incoming message or control frame,
// or the failure that ended the connection.
struct ReadItem {
    std::variant<WebSocketIncoming, std::string> value;
};

struct WebSocketReadState {
    explicit WebSocketReadState(async::Receiver<ReadItem> r) : items(std::move(r)) {}
    async::Receiver<ReadItem> items;
    bool ended = false;
};

// One connection's stream and the strand that every operation on it runs on.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    explicit WebSocketSession(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}
    virtual ~WebSocketSession() = default;

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    // On the strand, each.
    virtual Task<beast::error_code> write(bool text, std::string bytes) = 0;
    virtual Task<beast::error_code> close_frame() = 0;
    // The message's kind (text or binary) with the error of the read.
    virtual Task<std::pair<beast::error_code, bool>> read(beast::flat_buffer& buffer) = 0;
    virtual websocket::close_reason close_reason() const = 0;
    virtual void close_socket() = 0;

    // Set on the strand when this side starts the closing handshake: the
    // pending read then ends as cancelled, and that is the close.
    bool closing = false;

    // Closes the socket from any thread; every pending operation then ends.
    void close_soon() {
        asio::post(strand_, [self = shared_from_this()] { self->close_socket(); });
    }

    // The control frames the stream reads go here (on the strand only); none
    // once the read loop has ended.
    std::optional<async::Sender<ReadItem>> control_out;

protected:
    // The stream calls this for every control frame it reads, on the strand.
    void on_control(websocket::frame_type kind, beast::string_view payload) {
        if (!control_out || kind == websocket::frame_type::close) return;
        WebSocketIncoming incoming;
        incoming.kind = kind == websocket::frame_type::ping ? WebSocketIncoming::Kind::Ping : WebSocketIncoming::Kind::Pong;
        incoming.data = std::string(payload);
        // Only a hint of life: behind a backlog of messages it may be dropped.
        (void)control_out->try_send(ReadItem{std::move(incoming)});
    }

private:
    asio::strand<asio::any_io_executor> strand_;
};

// Shared by the two halves: once both are gone, the connection is closed.
class WebSocketCloser {
public:
    explicit WebSocketCloser(std::shared_ptr<WebSocketSession> session) : session_(std::move(session)) {}
    ~WebSocketCloser() { session_->close_soon(); }
    WebSocketCloser(const WebSocketCloser&) = delete;
    WebSocketCloser& operator=(const WebSocketCloser&) = delete;

private:
    std::shared_ptr<WebSocketSession> session_;
};

struct WebSocketAccess {
    static WebSocketConnection make(std::shared_ptr<WebSocketSession> session,
                                    std::shared_ptr<WebSocketReadState> read_state) {
        auto closer = std::make_shared<WebSocketCloser>(session);
        return WebSocketConnection{WebSocketWriter(session, closer), WebSocketReader(std::move(read_state), closer)};
    }
};

} // namespace detail

namespace websocket_impl {

using detail::ReadItem;
using detail::WebSocketReadState;
using detail::WebSocketSession;

template <class Next>
class Session final : public WebSocketSession {
public:
    // A plain stream.
    explicit Session(asio::strand<asio::any_io_executor> strand)
        requires std::is_same_v<Next, beast::tcp_stream>
        : WebSocketSession(strand), ws_(strand) {
        install_control_callback();
    }
    // A TLS stream; the context lives as long as the stream.
    Session(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::ssl::context> context)
        requires(!std::is_same_v<Next, beast::tcp_stream>)
        : WebSocketSession(strand), context_(std::move(context)), ws_(strand, *context_) {
        install_control_callback();
    }

    websocket::stream<Next>& ws() { return ws_; }

    Task<beast::error_code> write(bool text, std::string bytes) override {
        ws_.text(text);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kUseTuple);
        (void)n;
        co_return ec;
    }

    Task<beast::error_code> close_frame() override {
        closing = true;
        // No status code and no reason: the frame carries no payload at all.
        auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kUseTuple);
        co_return ec;
    }

    Task<std::pair<beast::error_code, bool>> read(beast::flat_buffer& buffer) override {
        auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
        (void)n;
        co_return std::pair{ec, ws_.got_text()};
    }

    websocket::close_reason close_reason() const override { return ws_.reason(); }

    void close_socket() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

private:
    void install_control_callback() {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) { on_control(kind, payload); });
    }

    std::shared_ptr<asio::ssl::context> context_;
    websocket::stream<Next> ws_;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
    bool tls = false;
    std::string host;         // as the URL writes it: a name, dotted IPv4 or "[v6]"
    std::string host_header;  // the host, with ":port" when the URL names one
    std::uint16_t port = 0;
    std::string resource;     // "/path?query"
};

Result<Target> parse_target(std::string_view text) {
    const auto parsed = url::parse(text);
    if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || !parsed->host || parsed->host->empty())
        return Err(AppError::invalid_argument("A WebSocket URL must be a ws or wss URL with a host"));
    Target target;
    target.tls = parsed->scheme == "wss";
    target.host = *parsed->host;
    target.host_header = parsed->port ? fmt::format("{}:{}", *parsed->host, *parsed->port) : *parsed->host;
    target.port = parsed->port_or_default().value_or(target.tls ? 443 : 80);
    target.resource = parsed->path_text();
    if (target.resource.empty()) target.resource = "/";
    if (parsed->query) target.resource += "?" + *parsed->query;
    return target;
}

std::string resolvable_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// A failure of the connect, the TLS handshake or the upgrade, all under the connect's deadline.
AppError connect_error(const beast::error_code& ec, async::Duration bound) {
    if (ec == beast::error::timeout)
        return AppError::network_error(fmt::format("connect timed out after {}", duration_text(bound)));
    return AppError::network_error(ec.message());
}

// The upgrade on a stream whose lowest layer is connected (and, for TLS,
// whose handshake is done).
template <class Next>
Task<Result<void>> upgrade(Session<Next>& session, const Target& target, const WebSocketRequest& request) {
    auto& ws = session.ws();
    ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& upgrade) {
        for (const auto& [name, value] : headers) upgrade.insert(name, value);
    }));
    ws.read_message_max(request.max_message_bytes);
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, target.host_header, target.resource, kUseTuple);
    if (ec) {
        if (ec == websocket::error::upgrade_declined && response.result_int() != 0)
            co_return Err(AppError::network_error(
                fmt::format("WebSocket upgrade refused with status {}", status_text(response.result_int()))));
        co_return Err(connect_error(ec, request.connect_timeout));
    }
    // From here on the connection's own deadlines apply, not the connect's.
    beast::get_lowest_layer(ws).expires_never();
    co_return Result<void>{};
}

Task<Result<void>> connect_lowest_layer(beast::tcp_stream& stream, const Target& target, async::Duration bound) {
    auto executor = co_await asio::this_coro::executor;
    const std::string host = resolvable_host(target.host);
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(target.port), tcp::resolver::numeric_service, kUseTuple);
    if (resolve_ec) co_return Err(connect_error(resolve_ec, bound));
    auto [ec, endpoint] = co_await stream.async_connect(endpoints, kUseTuple);
    (void)endpoint;
    if (ec) co_return Err(connect_error(ec, bound));
    co_return Result<void>{};
}

Task<Result<std::shared_ptr<WebSocketSession>>> open_plain(asio::strand<asio::any_io_executor> strand, Target target,
                                                           WebSocketRequest request) {
    auto session = std::make_shared<PlainSession>(strand);
    auto& lowest = beast::get_lowest_layer(session->ws());
    lowest.expires_after(request.connect_timeout);
    auto connected = co_await connect_lowest_layer(lowest, target, request.connect_timeout);
    if (!connected) co_return Err(connected.error());
    auto upgraded = co_await upgrade(*session, target, request);
    if (!upgraded) co_return Err(upgraded.error());
    co_return std::static_pointer_cast<WebSocketSession>(session);
}

Task<Result<std::shared_ptr<WebSocketSession>>> open_tls(asio::strand<asio::any_io_executor> strand, Target target,
                                                         WebSocketRequest request) {
    auto context = tls::make_client_context(request.extra_trust_anchors_pem);
    if (!context) co_return Err(context.error());
    auto session = std::make_shared<TlsSession>(strand, std::move(*context));
    auto& secure = session->ws().next_layer();
    auto& lowest = beast::get_lowest_layer(session->ws());
    lowest.expires_after(request.connect_timeout);
    auto connected = co_await connect_lowest_layer(lowest, target, request.connect_timeout);
    if (!connected) co_return Err(connected.error());
    tls::expect_peer(secure.native_handle(), target.host);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (ec) {
        if (auto why = tls::certificate_failure(secure.native_handle(), ec)) co_return Err(AppError::network_error(*why));
        co_return Err(connect_error(ec, request.connect_timeout));
    }
    auto upgraded = co_await upgrade(*session, target, request);
    if (!upgraded) co_return Err(upgraded.error());
    co_return std::static_pointer_cast<WebSocketSession>(session);
}

// On the strand, until the connection ends or the reader is gone.
Task<void> read_loop(std::shared_ptr<WebSocketSession> session, async::Sender<ReadItem> out) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, text] = co_await session->read(buffer);
        if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && session->closing)) {
            const auto reason = session->close_reason();
            WebSocketIncoming closed;
            closed.kind = WebSocketIncoming::Kind::Close;
            closed.data = std::string(reason.reason.data(), reason.reason.size());
            if (reason.code != websocket::close_code::none) closed.close_code = static_cast<std::uint16_t>(reason.code);
            (void)co_await out.send(ReadItem{std::move(closed)});
            break;
        }
        if (ec) {
            (void)co_await out.send(ReadItem{ec.message()});
            break;
        }
        WebSocketIncoming message;
        message.kind = text ? WebSocketIncoming::Kind::Text : WebSocketIncoming::Kind::Binary;
        message.data = beast::buffers_to_string(buffer.data());
        if (!co_await out.send(ReadItem{std::move(message)})) break;
    }
    session->control_out.reset();
}

using Opened = Result<std::shared_ptr<WebSocketSession>>;

Task<void> open_on_strand(asio::strand<asio::any_io_executor> strand, Target target, WebSocketRequest request,
                          async::OneshotSender<Opened> done) {
    Opened opened = target.tls ? co_await open_tls(strand, std::move(target), std::move(request))
                               : co_await open_plain(strand, std::move(target), std::move(request));
    // Undelivered (the caller gave up meanwhile), the session is dropped and its socket closed.
    done.send(std::move(opened));
}

template <class T>
Task<std::expected<T, async::Closed>> receive_owned(async::OneshotReceiver<T> receiver) {
    co_return co_await receiver.receive();
}

enum class WriteKind { Text, Binary, Close };

Task<void> write_on_strand(std::shared_ptr<WebSocketSession> session, WriteKind kind, std::string bytes,
                           async::OneshotSender<beast::error_code> done) {
    beast::error_code ec = kind == WriteKind::Close ? co_await session->close_frame()
                                                    : co_await session->write(kind == WriteKind::Text, std::move(bytes));
    done.send(ec);
}

Task<WebSocketSent> write_with_deadline(std::shared_ptr<WebSocketSession> session, WriteKind kind, std::string bytes,
                                        async::Duration deadline) {
    auto [done, result] = async::oneshot<beast::error_code>();
    asio::co_spawn(session->strand(), write_on_strand(session, kind, std::move(bytes), std::move(done)),
                   [](std::exception_ptr) {});
    auto outcome = co_await async::timeout(deadline, receive_owned(std::move(result)));
    if (!outcome) {
        // The write may still be under way: only closing the socket ends it.
        session->close_soon();
        co_return std::unexpected(WebSocketSendError{true, fmt::format("timed out after {}", duration_text(deadline))});
    }
    if (!*outcome) co_return std::unexpected(WebSocketSendError{false, std::string(kClosedText)});
    if (const auto ec = **outcome) co_return std::unexpected(WebSocketSendError{false, ec.message()});
    co_return WebSocketSent{};
}

} // namespace websocket_impl


Task<WebSocketSent> WebSocketWriter::send_text(std::string text, async::Duration deadline) {
    co_return co_await websocket_impl::write_with_deadline(session_, websocket_impl::WriteKind::Text, std::move(text), deadline);
}

Task<WebSocketSent> WebSocketWriter::send_binary(std::vector<std::uint8_t> bytes, async::Duration deadline) {
    co_return co_await websocket_impl::write_with_deadline(session_, websocket_impl::WriteKind::Binary, std::string(bytes.begin(), bytes.end()),
                                           deadline);
}

Task<WebSocketSent> WebSocketWriter::send_close(async::Duration deadline) {
    co_return co_await websocket_impl::write_with_deadline(session_, websocket_impl::WriteKind::Close, {}, deadline);
}

Task<Result<WebSocketIncoming>> WebSocketReader::read() {
    auto state = state_;
    if (state->ended) co_return Err(AppError::network_error(std::string(websocket_impl::kClosedText)));
    auto item = co_await state->items.recv();
    if (!item) {
        state->ended = true;
        co_return Err(AppError::network_error(std::string(websocket_impl::kClosedText)));
    }
    if (auto* failure = std::get_if<std::string>(&item->value)) {
        state->ended = true;
        co_return Err(AppError::network_error(std::move(*failure)));
    }
    auto incoming = std::get<WebSocketIncoming>(std::move(item->value));
    if (incoming.kind == WebSocketIncoming::Kind::Close) state->ended = true;
    co_return incoming;
}

Task<Result<WebSocketConnection>> connect_websocket(WebSocketRequest request) {
    auto target = websocket_impl::parse_target(request.url);
    if (!target) co_return Err(target.error());
    if (auto checked = validate_headers(request.headers); !checked) co_return Err(checked.error());
    if (request.connect_timeout.count() <= 0)
        co_return Err(AppError::invalid_argument("A WebSocket connect time-out must be more than zero"));

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const auto bound = request.connect_timeout;
    auto [done, result] = async::oneshot<websocket_impl::Opened>();
    asio::co_spawn(strand, websocket_impl::open_on_strand(strand, std::move(*target), std::move(request), std::move(done)),
                   [](std::exception_ptr) {});
    // The attempt ends within its own time-out (the stream's deadline); this
    // bound only spares the caller a name lookup that takes longer.
    auto outcome = co_await async::timeout(bound, websocket_impl::receive_owned(std::move(result)));
    if (!outcome) co_return Err(AppError::network_error(fmt::format("connect timed out after {}", websocket_impl::duration_text(bound))));
    if (!*outcome) co_return Err(AppError::network_error(std::string(websocket_impl::kClosedText)));
    auto opened = std::move(**outcome);
    if (!opened) co_return Err(opened.error());
    auto session = std::move(*opened);

    auto [items_out, items_in] = async::channel<detail::ReadItem>(websocket_impl::kReadAhead);
    auto read_state = std::make_shared<detail::WebSocketReadState>(std::move(items_in));
    // The control callback and the loop share the strand with every other use of the stream.
    asio::post(session->strand(), [session, items_out]() mutable {
        session->control_out.emplace(items_out);
        asio::co_spawn(session->strand(), websocket_impl::read_loop(session, std::move(items_out)), [](std::exception_ptr) {});
    });
    co_return detail::WebSocketAccess::make(std::move(session), std::move(read_state));
}

} // namespace tovalo::platform::net
