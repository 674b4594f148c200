// The desktop's command queue to the Chrome extension. Desktop code submits a
// command and waits for its result; the extension, which cannot be called,
// long-polls for the next command and posts each result back (through the
// host program and the bridge socket).
#pragma once

#include "error/app_error.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::async {
class Clock;
}

namespace tovalo::services::browser::socket_server {
class BrowserBridgeServer;
}

namespace tovalo::services::browser::command_queue {

// One command for the extension; sent as {"id", "action", "arguments",
// "created_at"} (the one snake-case key of the protocol).
struct BrowserBridgeCommand {
    std::string id; // v4 UUID
    std::string action;
    nlohmann::json arguments;
    std::int64_t created_at = 0; // wall clock, ms since the Unix epoch
};

nlohmann::json to_json(const BrowserBridgeCommand& command);

// What a long poll answers: {"type": "tovalo.command", "command": the
// command, or null when none came}.
nlohmann::json command_poll_reply(const std::optional<BrowserBridgeCommand>& command);

// The longest poll reply that reaches the extension: Chrome drops a native
// messaging host's message of 1 MiB or more, and the bridge socket refuses to
// write such a reply (socket_server::kMaxReplyBytes).
inline constexpr std::size_t kMaxCommandReplyBytes = 1024 * 1024 - 1;

// The longest "requestId" a poll may carry, in bytes of its JSON text
// between the quotes: the router adds it to the reply, so every command is
// measured with one that long.
inline constexpr std::size_t kMaxPollRequestIdBytes = 256;
bool poll_request_id_fits(const std::string& request_id);

// The poll reply of `command` with the longest "requestId" a poll may carry,
// in bytes; throws json::exception when the command cannot be serialised.
std::size_t longest_poll_reply_bytes(const BrowserBridgeCommand& command);

// The connection a long poll came on, as the bridge sees it: open until the
// connection's peer closes. A poll whose connection has closed takes no
// command and ends.
class PollConnection {
public:
    bool is_open() const { return open_.load(); }

private:
    friend class BrowserBridge;
    std::atomic<bool> open_{true};
};

// An idle long poll answers nothing after this long; the host program waits
// 35 s for a reply, so the poll always ends inside that wait.
inline constexpr std::chrono::seconds kLongPollWait{25};
// A poll's "client" label is kept cut to this many bytes (on a character
// boundary, marked with an ellipsis): every status reply carries it, and a
// reply must stay below the host program's line limit.
inline constexpr std::size_t kMaxClientLabelBytes = 256;

class BrowserBridge {
public:
    // `clock` gives the wall-clock times (null: the system clock); waits
    // follow the clock of the runtime the calls run on. `long_poll_wait`: how
    // long an idle poll waits (tests shorten it).
    static std::shared_ptr<BrowserBridge> create(std::shared_ptr<const platform::async::Clock> clock = nullptr,
                                                 platform::async::Duration long_poll_wait = kLongPollWait);
    ~BrowserBridge();
    BrowserBridge(const BrowserBridge&) = delete;
    BrowserBridge& operator=(const BrowserBridge&) = delete;

    // Queues a command and waits at most `wait` for its result: the value the
    // extension posted, whatever it reports. ExternalServiceError when the
    // bridge is stopped or the wait runs out (with the diagnostics summary;
    // for a command a client took, that it may have run and to check the
    // browser before trying again), and at once, queuing nothing, when the
    // poll reply that would carry the command is longer than
    // kMaxCommandReplyBytes: no poll could deliver it.
    platform::async::Task<Result<nlohmann::json>> submit_command(std::string action, nlohmann::json arguments,
                                                                 platform::async::Duration wait);
    // The long poll: the oldest queued command, or nothing after 25 s without
    // one, once the bridge stops, or once `connection` (when given) closes. A
    // non-empty `client` becomes the label.
    platform::async::Task<std::optional<BrowserBridgeCommand>> next_command(
        std::optional<std::string> client, std::shared_ptr<const PollConnection> connection = nullptr);
    // The peer of `connection` has gone: a poll waiting on it ends now, and
    // it takes no command from here on.
    platform::async::Task<void> close_poll_connection(std::shared_ptr<PollConnection> connection);
    // A client's take of the command `id` offered to it: true while its
    // caller still waits, and from then on the command counts as taken (a
    // wait that ends says that it may have run). False, taking nothing, once
    // nobody waits for it or the bridge has stopped: the take is answered
    // without the command, and the command is not queued again.
    platform::async::Task<bool> take_offered(std::string id);
    // A command that never reached a client whole (the bridge socket withdrew
    // its offer, or its reply's write failed) goes back to the head of the
    // queue, for the next poll, while its caller still waits, and counts as
    // not taken; false (dropped) once nobody waits for it. A command already
    // queued is not queued twice.
    platform::async::Task<bool> return_undelivered(BrowserBridgeCommand command);
    // True when a caller was waiting for `id` (even if it has just stopped).
    // Every queued copy of the command leaves the queue.
    platform::async::Task<bool> complete_command(std::string id, nlohmann::json result);
    platform::async::Task<nlohmann::json> status();
    // Final: empties the queue, fails every waiting caller and wakes every poll.
    platform::async::Task<void> shutdown();

    bool is_shut_down() const { return shut_down_.load(); }

private:
    BrowserBridge(std::shared_ptr<const platform::async::Clock> clock, platform::async::Duration long_poll_wait);
    std::int64_t now_ms() const;

    struct State;
    std::shared_ptr<const platform::async::Clock> clock_;
    platform::async::Duration long_poll_wait_;
    std::atomic<bool> shut_down_{false};
    platform::async::AsyncMutex state_lock_;
    std::unique_ptr<State> state_; // only under state_lock_
};

// What the runtime slot holds while the bridge runs.
struct RunningBrowserBridge {
    std::shared_ptr<socket_server::BrowserBridgeServer> server;
    std::shared_ptr<BrowserBridge> bridge;
};

// The process-wide slot: at most one running bridge. Starting and stopping
// hold `lock` throughout; lock order is the slot, then a bridge's state lock.
struct BrowserBridgeRuntime {
    platform::async::AsyncMutex lock;
    std::optional<RunningBrowserBridge> running; // only under `lock`
};

BrowserBridgeRuntime& browser_bridge_runtime();

// Another reference to the running bridge, or nothing.
platform::async::Task<std::shared_ptr<BrowserBridge>> current_browser_bridge();

} // namespace tovalo::services::browser::command_queue
