#include "services/browser/socket_server/connection.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/ipc_routing/router.hpp"
#include "services/browser/socket_server/socket_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <poll.h>

namespace tovalo::services::browser::socket_server {

namespace asio = boost::asio;
namespace async = platform::async;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "app::services::browser::socket_server";
constexpr std::size_t kReadBuffer = 8192;

std::string seconds_text(async::Duration wait) {
    return fmt::format("{}", std::chrono::duration<double>(wait).count());
}

AppError late_request(async::Duration wait) {
    return AppError::network_error(
        fmt::format("Browser bridge IPC client did not send a request within {} seconds.", seconds_text(wait)));
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

#ifdef TOVALO_TEST_SEAMS
std::mutex connection_wait_hook_mutex;
std::function<void(std::function<void()>)> connection_wait_hook;

void offer_connection_wait_expiry(std::function<void()> expire) {
    std::function<void(std::function<void()>)> hook;
    {
        std::lock_guard lock(connection_wait_hook_mutex);
        hook = connection_wait_hook;
    }
    if (hook) hook(std::move(expire));
}
#endif

// Closes the socket when the wait passes; the pending read or write then
// fails. The timer's completion may already be queued when the guarded step
// ends, and cancelling cannot take it back: so the completion itself checks
// that the step is still going on before it closes anything.
class Deadline {
public:
    Deadline(const std::shared_ptr<UnixSocket>& socket, async::Duration wait) : timer_(socket->get_executor()) {
        timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
        timer_.async_wait([socket, state = state_](const boost::system::error_code& ec) {
            if (!ec) expire(*socket, *state);
        });
#ifdef TOVALO_TEST_SEAMS
        offer_connection_wait_expiry([socket, state = state_] { expire(*socket, *state); });
#endif
    }
    ~Deadline() { (void)finish(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Ends the guarded step; true when the wait had passed first and closed the socket.
    bool finish() {
        int running = kRunning;
        const bool ended_first = state_->compare_exchange_strong(running, kFinished);
        timer_.cancel();
        return !ended_first && running == kFired;
    }
    bool fired() const { return state_->load() == kFired; }

private:
    static constexpr int kRunning = 0;
    static constexpr int kFinished = 1;
    static constexpr int kFired = 2;

    // What the timer's completion does: close the socket, unless the step it
    // guards has ended.
    static void expire(UnixSocket& socket, std::atomic<int>& state) {
        int running = kRunning;
        if (!state.compare_exchange_strong(running, kFired)) return;
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    asio::steady_timer timer_;
    std::shared_ptr<std::atomic<int>> state_ = std::make_shared<std::atomic<int>>(kRunning);
};

} // namespace

async::Task<Result<json>> read_ipc_request(std::shared_ptr<UnixSocket> socket, async::Duration wait) {
    Deadline deadline(socket, wait);
    std::string line;
    std::array<char, kReadBuffer> buffer{};
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (deadline.fired()) co_return Err(late_request(wait));
        const std::string_view chunk(buffer.data(), n);
        if (auto newline = chunk.find('\n'); newline != std::string_view::npos) {
            if (line.size() + newline + 1 > kMaxRequestBytes)
                co_return Err(AppError::network_error("Browser bridge IPC request is too large."));
            line.append(chunk.substr(0, newline + 1));
            break;
        }
        // Without its newline the line may still end with the stream.
        if (line.size() + n > kMaxRequestBytes)
            co_return Err(AppError::network_error("Browser bridge IPC request is too large."));
        line.append(chunk);
        if (ec == asio::error::eof) {
            if (line.empty())
                co_return Err(AppError::network_error("Browser bridge IPC client closed before sending a request."));
            break;
        }
        if (ec) co_return Err(AppError::network_error(fmt::format("Failed to read browser bridge IPC request: {}", ec.message())));
    }
    // The whole line is in: from here on the wait no longer applies, even
    // when its timer has already completed.
    if (deadline.finish()) co_return Err(late_request(wait));
    std::string_view text(line);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    auto parsed = platform::json::parse(text, platform::json::Duplicates::LastWins);
    if (!parsed)
        co_return Err(AppError::json_error(fmt::format("Invalid browser bridge IPC JSON: {}", parsed.error().detail())));
    co_return std::move(*parsed);
}

namespace {

// The reply as one line, newline included.
Result<std::string> reply_line(const json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const json::exception& e) {
        return Err(AppError::json_error(fmt::format("Failed to serialize browser bridge IPC response: {}", e.what())));
    }
    if (text.size() > kMaxReplyBytes)
        return Err(AppError::network_error("Browser bridge IPC response is too large for Chrome native messaging."));
    text.push_back('\n');
    return text;
}

async::Task<Result<void>> write_line(std::shared_ptr<UnixSocket> socket, std::string line) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err(AppError::network_error(fmt::format("Failed to write browser bridge IPC response: {}", ec.message())));
    co_return Result<void>{};
}

// True when the peer has closed its end for good, not only its writing side.
bool peer_hung_up(UnixSocket& socket) {
    pollfd watched{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

// While the request is routed, reads until the peer closes (bytes after the
// request line are dropped; the host program sends none), and then ends a
// poll waiting on this connection, which takes nothing. A peer that only
// ended its writing may still read its reply, and is not watched further.
async::Task<void> watch_for_peer_close(std::shared_ptr<UnixSocket> socket,
                                       std::shared_ptr<command_queue::BrowserBridge> bridge,
                                       std::shared_ptr<command_queue::PollConnection> connection,
                                       std::shared_ptr<const std::atomic<bool>> routing) {
    std::array<char, 512> dropped{};
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!routing->load() || ec == asio::error::operation_aborted) co_return;
        if (!ec) continue;
        if (ec == asio::error::eof && !peer_hung_up(*socket)) co_return;
        co_await bridge->close_poll_connection(std::move(connection));
        LOG_INFO(kLogTarget, "Browser bridge IPC client closed its connection before its reply; a long poll on it "
                             "takes no command.");
        co_return;
    }
}

// After a reply that carries a command: ends this side's writing and reads
// until the peer closes. The host program reads a reply's line feed only once
// the reply has reached Chrome, and a peer that closes with bytes unread
// resets the connection: a reset shows the command did not get through. A
// peer that had only ended its writing counts as having its reply.
async::Task<Result<void>> read_until_peer_closes(std::shared_ptr<UnixSocket> socket) {
    boost::system::error_code ignored;
    socket->shutdown(UnixSocket::shutdown_send, ignored);
    std::array<char, 512> dropped{};
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!ec) continue;
        if (ec == asio::error::eof) co_return Result<void>{};
        co_return Err(AppError::network_error(
            fmt::format("Browser bridge IPC client closed its connection before it took its reply: {}", ec.message())));
    }
}

} // namespace

async::Task<Result<void>> write_line_json(std::shared_ptr<UnixSocket> socket, json value) {
    auto line = reply_line(value);
    if (!line) co_return Err(std::move(line).error());
    co_return co_await write_line(std::move(socket), std::move(*line));
}

async::Task<void> handle_ipc_connection(std::shared_ptr<UnixSocket> socket,
                                        std::shared_ptr<command_queue::BrowserBridge> bridge, async::Duration wait,
                                        std::shared_ptr<const std::atomic<bool>> stopping) {
    auto request = co_await read_ipc_request(socket, wait);
    if (!request) {
        if (!stopping->load()) LOG_WARN(kLogTarget, "Browser bridge IPC request failed: {}", request.error().to_string());
        boost::system::error_code ignored;
        socket->close(ignored);
        co_return;
    }
    auto connection = std::make_shared<command_queue::PollConnection>();
    auto routing = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(socket->get_executor(), watch_for_peer_close(socket, bridge, connection, routing),
                   asio::detached);
    auto routed = co_await ipc_routing::route_ipc_request_on(bridge, std::move(*request), connection);
    routing->store(false);
    {
        // Ends the watch's read: the reply's write (and for a command the
        // peer's close) is all that is left.
        boost::system::error_code ignored;
        socket->cancel(ignored);
    }
    auto line = reply_line(routed.reply);
    bool delivered = false;
    if (!line) {
        if (!stopping->load()) LOG_WARN(kLogTarget, "Browser bridge IPC request failed: {}", line.error().to_string());
    } else if (!stopping->load() && connection->is_open()) {
        // A client that never reads its reply must not hold the connection:
        // the reply gets the same wait as the request.
        Deadline deadline(socket, wait);
        auto written = co_await write_line(socket, std::move(*line));
        if (written && routed.command) written = co_await read_until_peer_closes(socket);
        delivered = written.has_value();
        if (deadline.finish()) {
            if (!stopping->load())
                LOG_WARN(kLogTarget, "Browser bridge IPC client did not read its reply within {} seconds.",
                         seconds_text(wait));
        } else if (!written && !stopping->load()) {
            LOG_WARN(kLogTarget, "Browser bridge IPC request failed: {}", written.error().to_string());
        }
    }
    // A command whose reply the peer did not take (it went, stopped reading
    // or closed with the reply unread) is for the next poll; one no reply
    // could carry is not.
    if (routed.command && line && !delivered) (void)co_await bridge->return_undelivered(std::move(*routed.command));
    boost::system::error_code ignored;
    socket->close(ignored);
}

#ifdef TOVALO_TEST_SEAMS
ScopedConnectionWaitExpiryForTests::ScopedConnectionWaitExpiryForTests(
    std::function<void(std::function<void()> expire)> hook) {
    std::lock_guard lock(connection_wait_hook_mutex);
    connection_wait_hook = std::move(hook);
}

ScopedConnectionWaitExpiryForTests::~ScopedConnectionWaitExpiryForTests() {
    std::lock_guard lock(connection_wait_hook_mutex);
    connection_wait_hook = nullptr;
}
#endif

} // namespace tovalo::services::browser::socket_server
