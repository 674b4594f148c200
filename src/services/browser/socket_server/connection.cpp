#include "services/browser/socket_server/connection.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "services/browser/bridge/handover.hpp"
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

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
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

std::mutex reply_write_cut_mutex;
std::function<std::size_t(std::size_t)> reply_write_cut;

// How many bytes of a command's reply line of `size` bytes a test lets the
// write put out before it fails; `size` when no test cuts it.
std::size_t reply_write_cut_at(std::size_t size) {
    std::lock_guard lock(reply_write_cut_mutex);
    return reply_write_cut ? std::min(reply_write_cut(size), size) : size;
}
#endif

// What a wait does to the socket when it passes: close it, or only cancel
// its pending read or write, so that something can still be written.
enum class OnExpiry { close, cancel };

// Closes (or cancels) the socket when the wait passes; the pending read or
// write then fails. The timer's completion may already be queued when the
// guarded step ends, and cancelling cannot take it back: so the completion
// itself checks that the step is still going on before it acts, and the one
// of the two that comes first on the connection's strand decides.
class Deadline {
public:
    Deadline(const std::shared_ptr<UnixSocket>& socket, async::Duration wait, OnExpiry how = OnExpiry::close)
        : timer_(socket->get_executor()) {
        timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
        timer_.async_wait([socket, how, state = state_](const boost::system::error_code& ec) {
            if (!ec) expire(*socket, how, *state);
        });
#ifdef TOVALO_TEST_SEAMS
        offer_connection_wait_expiry([socket, how, state = state_] { expire(*socket, how, *state); });
#endif
    }
    ~Deadline() { (void)finish(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Ends the guarded step; true when the wait had passed first and acted.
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

    // What the timer's completion does, unless the step it guards has ended.
    static void expire(UnixSocket& socket, OnExpiry how, std::atomic<int>& state) {
        int running = kRunning;
        if (!state.compare_exchange_strong(running, kFired)) return;
        boost::system::error_code ignored;
        if (how == OnExpiry::close) socket.close(ignored);
        else socket.cancel(ignored);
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

// The reply that carries a taken command. A test build can make its write
// fail once a given number of its bytes are out, as a write whose
// connection is closed under it does, at a byte it chooses.
async::Task<Result<void>> write_command_reply(std::shared_ptr<UnixSocket> socket, std::string line) {
#ifdef TOVALO_TEST_SEAMS
    if (const std::size_t cut = reply_write_cut_at(line.size()); cut < line.size()) {
        line.resize(cut);
        if (auto written = co_await write_line(socket, std::move(line)); !written) co_return written;
        co_return Err(AppError::network_error(fmt::format("Failed to write browser bridge IPC response: {}",
                                                          boost::system::error_code(asio::error::broken_pipe).message())));
    }
#endif
    co_return co_await write_line(std::move(socket), std::move(line));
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

// The next hand-over line of the peer, its line feed left out; bytes after it
// stay in `buffered` for the next line. `reset` (when given) is set when the
// peer's end went with bytes of ours still unread in it: a Unix stream socket
// reports ECONNRESET only then, and plain end of stream otherwise.
async::Task<Result<std::string>> read_handover_line(std::shared_ptr<UnixSocket> socket, std::string& buffered,
                                                    bool* reset = nullptr) {
    std::array<char, 512> chunk{};
    for (;;) {
        if (const auto at = buffered.find('\n'); at != std::string::npos) {
            std::string line = buffered.substr(0, at);
            buffered.erase(0, at + 1);
            co_return line;
        }
        if (buffered.size() >= bridge::kMaxHandoverLineBytes)
            co_return Err(AppError::network_error("Browser bridge IPC client sent a hand-over line that is too long."));
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        buffered.append(chunk.data(), n);
        if (ec == asio::error::eof) co_return Err(AppError::network_error("Browser bridge IPC client closed its connection."));
        if (ec == asio::error::connection_reset && reset) *reset = true;
        if (ec) co_return Err(AppError::network_error(fmt::format("Failed to read from browser bridge IPC client: {}", ec.message())));
    }
}

std::string handover_line(std::string_view type, const std::string& id) {
    return json{{"id", id}, {"type", type}}.dump() + "\n";
}

// `line` is the hand-over line of `type` for command `id`.
bool is_handover(const std::string& line, std::string_view type, const std::string& id) {
    std::string_view text(line);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    const auto parsed = platform::json::parse(text, platform::json::Duplicates::LastWins);
    if (!parsed || !parsed->is_object()) return false;
    const auto named = [&](const char* key, std::string_view want) {
        const auto it = parsed->find(key);
        return it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == want;
    };
    return named("type", type) && named("id", id);
}

// The poll's answer without its command, for a client that read the offer
// and is owed a reply; a client that reads it late passes this on instead.
async::Task<void> write_withdrawn_reply(const std::shared_ptr<UnixSocket>& socket, const json& withdrawn_reply,
                                        async::Duration wait) {
    if (auto line = reply_line(withdrawn_reply)) {
        Deadline write_wait(socket, wait);
        (void)co_await write_line(socket, std::move(*line));
    }
}

// A poll's reply that carries a command goes out only to a client that
// takes it (services/browser/bridge/handover.hpp): the offer, then the take
// within `wait`, then the reply; without a take in time the command goes
// back to the queue and the poll is answered without it. The two outcomes
// exclude each other: the command is written only once the take has been
// read, and put back only when it was not, or when its reply never reached
// the client whole.
async::Task<void> hand_over_command(std::shared_ptr<UnixSocket> socket,
                                    std::shared_ptr<command_queue::BrowserBridge> queue,
                                    command_queue::BrowserBridgeCommand command, std::string reply,
                                    json withdrawn_reply, async::Duration wait,
                                    std::shared_ptr<const std::atomic<bool>> stopping) {
    const std::string id = command.id;
    std::string buffered;
    std::optional<std::string> not_taken; // why, when the command was not taken
    bool late = false;
    {
        Deadline take_wait(socket, wait, OnExpiry::cancel);
        auto offered = co_await write_line(socket, handover_line(bridge::kOfferType, id));
        auto take = offered ? co_await read_handover_line(socket, buffered) : Result<std::string>(Err(offered.error()));
        late = take_wait.finish();
        if (late) not_taken = fmt::format("within {} seconds", seconds_text(wait));
        else if (!take) not_taken = take.error().to_string();
        else if (!is_handover(*take, bridge::kTakeType, id)) not_taken = "it answered with something else";
        else if (stopping->load()) not_taken = "the bridge is stopping";
    }
    if (not_taken) {
        const bool queued = co_await queue->return_undelivered(std::move(command));
        if (stopping->load()) co_return;
        const std::string text = fmt::format("Browser bridge IPC client did not take command '{}' ({}); {}", id,
                                             *not_taken, queued ? "it goes to the next poll." : "its caller no longer waits.");
        if (late) LOG_WARN(kLogTarget, "{}", text);
        else LOG_INFO(kLogTarget, "{}", text);
        co_await write_withdrawn_reply(socket, withdrawn_reply, wait);
        co_return;
    }
    // Its caller, whose wait has ended, was told that it did not complete:
    // run now, it would run a second time on the caller's retry. Nothing
    // queues it again either.
    if (!co_await queue->take_offered(id)) {
        if (stopping->load()) co_return;
        LOG_INFO(kLogTarget,
                 "Browser bridge IPC client took command '{}' after its caller stopped waiting; it is answered without "
                 "the command.",
                 id);
        co_await write_withdrawn_reply(socket, withdrawn_reply, wait);
        co_return;
    }
    // Taken: from here on the command is the client's once its reply is in
    // the client's socket whole, and is never put back then.
    Deadline rest_wait(socket, wait);
    auto written = co_await write_command_reply(socket, std::move(reply));
    bool reset = false;
    auto delivered =
        written ? co_await read_handover_line(socket, buffered, &reset) : Result<std::string>(Err(written.error()));
    if (stopping->load()) co_return;
    const bool wait_passed = rest_wait.finish();
    // A write that failed left part of the line out of the client's socket,
    // and a reset left part of it unread there: either way the client never
    // had the whole reply, so Chrome cannot have the command.
    if (!written || reset) {
        const std::string why = !written ? (wait_passed ? fmt::format("it did not read it within {} seconds",
                                                                      seconds_text(wait))
                                                        : written.error().to_string())
                                         : "its connection was reset with the reply unread";
        const bool queued = co_await queue->return_undelivered(std::move(command));
        LOG_WARN(kLogTarget, "Browser bridge IPC client took command '{}' and did not get its reply whole ({}); {}", id,
                 why, queued ? "it goes to the next poll." : "its caller no longer waits.");
    } else if (wait_passed) {
        LOG_WARN(kLogTarget,
                 "Browser bridge IPC client took command '{}' and did not say within {} seconds that Chrome has it; it "
                 "is not sent again.",
                 id, seconds_text(wait));
    } else if (!delivered) {
        LOG_WARN(kLogTarget,
                 "Browser bridge IPC client took command '{}' and ended without saying that Chrome has it ({}); it is "
                 "not sent again.",
                 id, delivered.error().to_string());
    } else if (!is_handover(*delivered, bridge::kDeliveredType, id)) {
        LOG_WARN(kLogTarget, "Browser bridge IPC client took command '{}' and answered its reply with something else.", id);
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
    if (!line) {
        // No reply can carry the command: it is not put back either.
        if (!stopping->load()) LOG_WARN(kLogTarget, "Browser bridge IPC request failed: {}", line.error().to_string());
    } else if (stopping->load() || !connection->is_open()) {
        // Nothing went out: the command is for the next poll.
        if (routed.command) (void)co_await bridge->return_undelivered(std::move(*routed.command));
    } else if (routed.command) {
        co_await hand_over_command(socket, bridge, std::move(*routed.command), std::move(*line),
                                   std::move(routed.withdrawn_reply), wait, stopping);
    } else {
        // A client that never reads its reply must not hold the connection:
        // the reply gets the same wait as the request.
        Deadline deadline(socket, wait);
        auto written = co_await write_line(socket, std::move(*line));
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

ScopedReplyWriteCutForTests::ScopedReplyWriteCutForTests(std::function<std::size_t(std::size_t line_size)> written) {
    std::lock_guard lock(reply_write_cut_mutex);
    reply_write_cut = std::move(written);
}

ScopedReplyWriteCutForTests::~ScopedReplyWriteCutForTests() {
    std::lock_guard lock(reply_write_cut_mutex);
    reply_write_cut = nullptr;
}
#endif

} // namespace tovalo::services::browser::socket_server
