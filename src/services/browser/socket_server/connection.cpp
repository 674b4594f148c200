#include "services/browser/socket_server/connection.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/ipc_routing/router.hpp"
#include "services/browser/socket_server/socket_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>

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

async::Task<Result<void>> write_line_json(std::shared_ptr<UnixSocket> socket, json value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const json::exception& e) {
        co_return Err(AppError::json_error(fmt::format("Failed to serialize browser bridge IPC response: {}", e.what())));
    }
    if (text.size() > kMaxReplyBytes)
        co_return Err(AppError::network_error("Browser bridge IPC response is too large for Chrome native messaging."));
    text.push_back('\n');
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err(AppError::network_error(fmt::format("Failed to write browser bridge IPC response: {}", ec.message())));
    co_return Result<void>{};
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
    json reply = co_await ipc_routing::route_ipc_request(std::move(bridge), std::move(*request));
    if (!stopping->load()) {
        // A client that never reads its reply must not hold the connection:
        // the reply gets the same wait as the request.
        Deadline deadline(socket, wait);
        auto written = co_await write_line_json(socket, std::move(reply));
        if (deadline.finish()) {
            if (!stopping->load())
                LOG_WARN(kLogTarget, "Browser bridge IPC client did not read its reply within {} seconds.",
                         seconds_text(wait));
        } else if (!written && !stopping->load()) {
            LOG_WARN(kLogTarget, "Browser bridge IPC request failed: {}", written.error().to_string());
        }
    }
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
