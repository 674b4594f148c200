#include "platform/net/loopback_server.hpp"

#include "platform/async/runtime.hpp"
#include "platform/encoding/percent.hpp"
#include "platform/net/awaitable_io.hpp"
#include "platform/text/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <map>

namespace tovalo::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using async::Task;

namespace {

// A browser keeps idle connections open; the server does not wait for them forever.
constexpr std::chrono::seconds kIdleConnection{30};
constexpr std::chrono::seconds kWriteLimit{30};
// A request for one page needs no large head and no body.
constexpr std::uint32_t kLoopbackHeaderLimit = 16 * 1024;
constexpr std::uint64_t kLoopbackBodyLimit = 64 * 1024;
// Any local program can connect, and a browser keeps idle connections open.
// Past this many, a newcomer takes the slot of the connection that has waited
// longest for a request; only when every connection is being answered is the
// newcomer closed at once.
constexpr std::size_t kMaxConnections = 64;
// As servers commonly do when accepting fails (out of descriptors, say).
constexpr std::chrono::seconds kAcceptRetry{1};
constexpr std::chrono::seconds kStopWait{2};

using Strand = asio::strand<asio::any_io_executor>;

// The path of a request target ("/path?query"), none for other target forms.
std::optional<std::string_view> target_path(std::string_view target) {
    if (!target.starts_with('/')) return std::nullopt;
    return target.substr(0, target.find('?'));
}

LoopbackReply route_request(const SegmentHandler& handler, http::verb method, std::string_view target) {
    const auto path = target_path(target);
    if (!path || path->size() < 2 || path->find('/', 1) != std::string_view::npos) return LoopbackReply::empty(404);
    if (method != http::verb::get) return LoopbackReply{405, {{"Allow", "GET"}}, {}};
    std::string segment = platform::encoding::percent_decode(path->substr(1));
    if (!text::is_valid_utf8(segment)) return LoopbackReply{400, {{"Content-Type", "text/plain; charset=utf-8"}},
                                                            "Invalid URL: the path is not valid text"};
    return handler(segment);
}

} // namespace

struct LoopbackServer::State : std::enable_shared_from_this<LoopbackServer::State> {
    State(Strand strand_in, SegmentHandler handler_in, std::function<void(std::string_view)> on_error_in)
        : strand(std::move(strand_in)), acceptor(strand), handler(std::move(handler_in)),
          on_error(std::move(on_error_in)) {}

    Strand strand;
    tcp::acceptor acceptor;
    SegmentHandler handler;
    std::function<void(std::string_view)> on_error;
    // Everything below only on the strand.
    bool stopped = false;
    std::uint64_t next_connection = 0;
    struct Connection {
        std::shared_ptr<beast::tcp_stream> stream;
        // Waiting for (or reading) a request rather than answering one, since
        // the `idle_since`-th wait of the server began.
        bool idle = true;
        std::uint64_t idle_since = 0;
    };
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t next_wait = 0;

    void mark_idle(std::uint64_t id, bool idle) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        it->second.idle = idle;
        if (idle) it->second.idle_since = next_wait++;
    }

    // Closes the connection that has waited longest for a request; false
    // when every connection is busy answering one.
    bool close_longest_idle() {
        auto oldest = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (!it->second.idle) continue;
            if (oldest == connections.end() || it->second.idle_since < oldest->second.idle_since) oldest = it;
        }
        if (oldest == connections.end()) return false;
        beast::error_code ignored;
        oldest->second.stream->socket().close(ignored);
        connections.erase(oldest);
        return true;
    }

    void stop() {
        stopped = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        for (auto& [id, connection] : connections) connection.stream->socket().close(ignored);
        connections.clear();
    }
};

namespace {

using State = LoopbackServer::State;

Task<void> serve_connection(std::shared_ptr<State> state, std::uint64_t id, std::shared_ptr<beast::tcp_stream> stream) {
    // Bounded by the head's limit: a chunked body's trailer is held whole
    // before it is parsed, and is no larger than a head may be.
    beast::flat_buffer buffer(kLoopbackHeaderLimit);
    while (!state->stopped) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kLoopbackHeaderLimit);
        parser.body_limit(kLoopbackBodyLimit);
        stream->expires_after(kIdleConnection);
        state->mark_idle(id, true);
        auto [read_error, read_bytes] = co_await http::async_read(*stream, buffer, parser, kUseTuple);
        if (read_error || state->stopped) break;
        state->mark_idle(id, false);
        const auto& request = parser.get();
        LoopbackReply reply = route_request(state->handler, request.method(),
                                            std::string_view(request.target().data(), request.target().size()));
        http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        response.body() = std::move(reply.body);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        stream->expires_after(kWriteLimit);
        auto [write_error, written] = co_await http::async_write(*stream, response, kUseTuple);
        if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
    state->connections.erase(id);
}

Task<void> accept_connections(std::shared_ptr<State> state) {
    while (!state->stopped) {
        auto [error, socket] = co_await state->acceptor.async_accept(kUseTuple);
        if (state->stopped) co_return;
        if (error) {
            if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
            asio::steady_timer retry(state->strand, kAcceptRetry);
            co_await retry.async_wait(kUseTuple);
            continue;
        }
        if (state->connections.size() >= kMaxConnections && !state->close_longest_idle()) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        const std::uint64_t id = state->next_connection++;
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        state->connections.emplace(id, State::Connection{stream, true, state->next_wait++});
        asio::co_spawn(state->strand, serve_connection(state, id, std::move(stream)), [](std::exception_ptr) {});
    }
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

} // namespace

std::expected<std::unique_ptr<LoopbackServer>, LoopbackStartError> LoopbackServer::start(std::string_view address,
                                                                                         SegmentHandler handler,
                                                                                         Options options) {
    auto& runtime = async::Runtime::or_global(options.runtime);
    auto state = std::make_shared<State>(asio::make_strand(runtime.executor()), std::move(handler),
                                         std::move(options.on_error));

    const auto colon = address.rfind(':');
    std::string host(colon == std::string_view::npos ? address : address.substr(0, colon));
    const std::string port(colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    beast::error_code error;
    tcp::resolver resolver(runtime.executor());
    const auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, error);
    if (error) return std::unexpected(LoopbackStartError{LoopbackStartStep::Bind, error.message()});
    std::string last_error = "could not resolve to any address";
    bool bound = false;
    for (const auto& entry : endpoints) {
        beast::error_code attempt;
        state->acceptor.open(entry.endpoint().protocol(), attempt);
        if (!attempt) state->acceptor.set_option(asio::socket_base::reuse_address(true), attempt);
        if (!attempt) state->acceptor.bind(entry.endpoint(), attempt);
        if (!attempt) state->acceptor.listen(asio::socket_base::max_listen_connections, attempt);
        if (!attempt) {
            bound = true;
            break;
        }
        last_error = attempt.message();
        beast::error_code ignored;
        state->acceptor.close(ignored);
    }
    if (!bound) return std::unexpected(LoopbackStartError{LoopbackStartStep::Bind, std::move(last_error)});

    const auto local = state->acceptor.local_endpoint(error);
    if (error) {
        beast::error_code ignored;
        state->acceptor.close(ignored);
        return std::unexpected(LoopbackStartError{LoopbackStartStep::Address, error.message()});
    }

    asio::co_spawn(state->strand, accept_connections(state), [state](std::exception_ptr failure) {
        if (!failure || state->stopped || !state->on_error) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            state->on_error(e.what());
        } catch (...) {
            state->on_error("unknown error");
        }
    });
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state), endpoint_text(local)));
}

LoopbackServer::~LoopbackServer() {
    // Closed on the strand, and waited for, so that the port refuses
    // connections once the handle is gone.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    asio::post(state_->strand, [state = state_, stopped] {
        state->stop();
        stopped->set_value();
    });
    done.wait_for(kStopWait);
}

} // namespace tovalo::platform::net
