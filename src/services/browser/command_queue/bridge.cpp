#include "services/browser/command_queue/bridge.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "services/browser/bridge/native_host.hpp"
#include "services/browser/bridge/paths.hpp"
#include "services/browser/diagnostics/diagnostics.hpp"
#include "services/browser/socket_server/socket_server.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovalo::services::browser::command_queue {

namespace async = platform::async;
using nlohmann::json;

struct WaitingPoll {
    async::OneshotSender<bool> wake;
    std::shared_ptr<const PollConnection> connection; // null: not watched
};

// A caller waiting for its command's result.
struct CommandWaiter {
    async::OneshotSender<json> result;
    // A client took the command from its offer: it may be in Chrome. The
    // caller's own, so that it still knows once the stop has dropped the entry.
    std::shared_ptr<std::atomic<bool>> taken;
};

struct BrowserBridge::State {
    std::optional<std::int64_t> last_poll_ms;
    std::deque<BrowserBridgeCommand> pending;
    std::optional<std::string> last_client;
    std::unordered_map<std::string, CommandWaiter> waiters;
    // One wake-up slot per waiting long poll; a queued command or the stop
    // fires them all, the close of its connection the poll's own.
    std::vector<WaitingPoll> pollers;
};

namespace {

AppError bridge_error(std::string text) { return AppError::external_service_error(std::move(text)); }

constexpr const char* kStopped = "Tovalo browser bridge was stopped.";

void wake_all(std::vector<WaitingPoll> pollers) {
    for (auto& poller : pollers) poller.wake.send(true);
}

std::string bounded_client_label(const std::string& label) {
    if (label.size() <= kMaxClientLabelBytes) return label;
    std::size_t cut = kMaxClientLabelBytes;
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    return label.substr(0, cut) + "\u2026";
}

} // namespace

json to_json(const BrowserBridgeCommand& command) {
    return json{{"id", command.id},
                {"action", command.action},
                {"arguments", command.arguments},
                {"created_at", command.created_at}};
}

json command_poll_reply(const std::optional<BrowserBridgeCommand>& command) {
    return json{{"type", "tovalo.command"}, {"command", command ? to_json(*command) : json(nullptr)}};
}

bool poll_request_id_fits(const std::string& request_id) {
    // Escapes count: a control character takes six bytes in the reply.
    const std::string text = json(request_id).dump(-1, ' ', false, json::error_handler_t::replace);
    return text.size() <= kMaxPollRequestIdBytes + 2;
}

std::size_t longest_poll_reply_bytes(const BrowserBridgeCommand& command) {
    json reply = command_poll_reply(command);
    reply["requestId"] = std::string(kMaxPollRequestIdBytes, '0');
    return reply.dump().size();
}

static_assert(kMaxCommandReplyBytes == socket_server::kMaxReplyBytes);

BrowserBridge::BrowserBridge(std::shared_ptr<const async::Clock> clock, async::Duration long_poll_wait)
    : clock_(clock ? std::move(clock) : async::SystemClock::shared()), long_poll_wait_(long_poll_wait),
      state_(std::make_unique<State>()) {}

BrowserBridge::~BrowserBridge() = default;

std::shared_ptr<BrowserBridge> BrowserBridge::create(std::shared_ptr<const async::Clock> clock,
                                                    async::Duration long_poll_wait) {
    return std::shared_ptr<BrowserBridge>(new BrowserBridge(std::move(clock), long_poll_wait));
}

std::int64_t BrowserBridge::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch()).count();
}

async::Task<Result<json>> BrowserBridge::submit_command(std::string action, json arguments, async::Duration wait) {
    if (shut_down_.load()) co_return Err(bridge_error(kStopped));
    BrowserBridgeCommand command{utils::ids::new_v4_uuid(), std::move(action), std::move(arguments), now_ms()};
    const std::string id = command.id;
    // A poll would take it off the queue and its reply would be dropped on
    // the way: the caller would wait out its whole limit for nothing.
    std::size_t bytes = 0;
    try {
        bytes = longest_poll_reply_bytes(command);
    } catch (const json::exception& e) {
        co_return Err(bridge_error(fmt::format("Browser command '{}' cannot be sent: {}", command.action, e.what())));
    }
    if (bytes > kMaxCommandReplyBytes) {
        co_return Err(bridge_error(fmt::format(
            "Browser command '{}' is too large for Chrome native messaging: its message would be {} bytes, and the "
            "limit is {} bytes.",
            command.action, bytes, kMaxCommandReplyBytes)));
    }
    auto [sender, receiver] = async::oneshot<json>();
    const auto taken = std::make_shared<std::atomic<bool>>(false);

    std::vector<WaitingPoll> pollers;
    {
        auto guard = co_await state_lock_.lock();
        // Read again under the lock: a stop that emptied the queue must not
        // see a command arrive after it.
        if (shut_down_.load()) co_return Err(bridge_error(kStopped));
        state_->waiters.insert_or_assign(id, CommandWaiter{std::move(sender), taken});
        state_->pending.push_back(std::move(command));
        pollers = std::exchange(state_->pollers, {});
    }
    wake_all(std::move(pollers));

    // A command a client took may have run in the browser with its result
    // lost on the way back, whether the wait ran out or the bridge stopped:
    // sending it again could click, submit or navigate twice.
    const auto may_have_run = [&id](std::string_view ended) {
        const std::string summary =
            diagnostics::browser_bridge_diagnostic_summary(diagnostics::browser_bridge_diagnostics());
        return bridge_error(fmt::format(
            "Browser extension took command '{}' but its result did not come back {}; the command may have run. Check "
            "the browser before trying again. Browser bridge diagnostics: {}",
            id, ended, summary));
    };

    auto received = co_await async::timeout(wait, receiver.receive());
    if (received) {
        if (*received) co_return std::move(**received);
        if (taken->load()) co_return Err(may_have_run("before the browser bridge stopped"));
        co_return Err(bridge_error("Browser extension command channel closed."));
    }

    {
        auto guard = co_await state_lock_.lock();
        state_->waiters.erase(id);
        std::erase_if(state_->pending, [&](const BrowserBridgeCommand& c) { return c.id == id; });
    }
    // A result accepted just as the wait ran out is still this call's answer.
    if (auto late = receiver.try_receive(); late && *late) co_return std::move(**late);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    if (taken->load()) co_return Err(may_have_run(fmt::format("within {} seconds", seconds)));
    const std::string summary = diagnostics::browser_bridge_diagnostic_summary(diagnostics::browser_bridge_diagnostics());
    co_return Err(bridge_error(fmt::format(
        "Browser extension did not complete command '{}' within {} seconds. Install the Tovalo Chrome extension, keep "
        "Chrome open, and try again. Browser bridge diagnostics: {}",
        id, seconds, summary)));
}

async::Task<std::optional<BrowserBridgeCommand>> BrowserBridge::next_command(
    std::optional<std::string> client, std::shared_ptr<const PollConnection> connection) {
    for (;;) {
        if (shut_down_.load()) co_return std::nullopt;
        auto [wake, woken] = async::oneshot<bool>();
        {
            auto guard = co_await state_lock_.lock();
            // Read under the lock: a close marked before it took the lock
            // finds this poll registered, or the poll sees the mark here.
            if (connection && !connection->is_open()) co_return std::nullopt;
            state_->last_poll_ms = now_ms();
            if (client && !client->empty()) state_->last_client = bounded_client_label(*client);
            if (!state_->pending.empty()) {
                BrowserBridgeCommand command = std::move(state_->pending.front());
                state_->pending.pop_front();
                co_return command;
            }
            // The stop may have fired the wake-ups before this poll registered.
            if (shut_down_.load()) co_return std::nullopt;
            // Polls that gave up left their slots behind; drop them here so an
            // idle bridge does not collect one per poll.
            std::erase_if(state_->pollers, [](const WaitingPoll& p) { return p.wake.is_closed(); });
            state_->pollers.push_back(WaitingPoll{std::move(wake), connection});
        }
        auto fired = co_await async::timeout(long_poll_wait_, woken.receive());
        if (!fired) co_return std::nullopt;
    }
}

async::Task<void> BrowserBridge::close_poll_connection(std::shared_ptr<PollConnection> connection) {
    connection->open_.store(false);
    std::vector<WaitingPoll> closed;
    {
        auto guard = co_await state_lock_.lock();
        auto& pollers = state_->pollers;
        for (auto it = pollers.begin(); it != pollers.end();) {
            if (it->connection == connection) {
                closed.push_back(std::move(*it));
                it = pollers.erase(it);
            } else {
                ++it;
            }
        }
    }
    wake_all(std::move(closed));
}

async::Task<bool> BrowserBridge::return_undelivered(BrowserBridgeCommand command) {
    std::vector<WaitingPoll> pollers;
    {
        auto guard = co_await state_lock_.lock();
        if (shut_down_.load()) co_return false;
        const auto waiter = state_->waiters.find(command.id);
        if (waiter == state_->waiters.end()) co_return false;
        // It never reached Chrome: a wait that ends from here says so.
        waiter->second.taken->store(false);
        if (waiter->second.result.is_closed()) co_return false;
        // One copy in the queue at most: a second would reach a second poll.
        const bool queued = std::any_of(state_->pending.begin(), state_->pending.end(),
                                        [&](const BrowserBridgeCommand& c) { return c.id == command.id; });
        if (queued) co_return true;
        state_->pending.push_front(std::move(command));
        pollers = std::exchange(state_->pollers, {});
    }
    wake_all(std::move(pollers));
    co_return true;
}

async::Task<bool> BrowserBridge::take_offered(std::string id) {
    auto guard = co_await state_lock_.lock();
    if (shut_down_.load()) co_return false;
    const auto waiter = state_->waiters.find(id);
    if (waiter == state_->waiters.end() || waiter->second.result.is_closed()) co_return false;
    waiter->second.taken->store(true);
    co_return true;
}

async::Task<bool> BrowserBridge::complete_command(std::string id, json result) {
    auto guard = co_await state_lock_.lock();
    // A command with its result is done: no copy of it may still go out.
    std::erase_if(state_->pending, [&](const BrowserBridgeCommand& c) { return c.id == id; });
    auto node = state_->waiters.extract(id);
    if (node.empty()) co_return false;
    // A caller that has just stopped waiting drops the value; the result still
    // counts as accepted.
    node.mapped().result.send(std::move(result));
    co_return true;
}

async::Task<json> BrowserBridge::status() {
    std::size_t pending = 0;
    std::size_t in_flight = 0;
    std::optional<std::int64_t> last_poll;
    std::optional<std::string> last_client;
    {
        auto guard = co_await state_lock_.lock();
        pending = state_->pending.size();
        in_flight = state_->waiters.size();
        last_poll = state_->last_poll_ms;
        last_client = state_->last_client;
    }
    json diagnostics = diagnostics::browser_bridge_diagnostics();
    std::vector<std::string> findings = diagnostics::diagnostic_findings(diagnostics);
    if (!last_poll)
        findings.emplace_back("No Chrome extension client has connected to the desktop browser bridge in this app run.");
    const std::string summary = diagnostics::join_findings(findings);
    co_return json{
        {"ok", true},
        {"pendingCommandCount", pending},
        {"inFlightCommandCount", in_flight},
        {"lastClientSeenAt", last_poll ? json(*last_poll) : json(nullptr)},
        {"lastClientLabel", last_client ? json(*last_client) : json(nullptr)},
        {"nativeHostName", bridge::kNativeHostName},
        {"ipcEndpoint", bridge::describe_ipc_endpoint()},
        {"diagnostics", std::move(diagnostics)},
        {"diagnosticFindings", std::move(findings)},
        {"diagnosticSummary", summary},
    };
}

async::Task<void> BrowserBridge::shutdown() {
    shut_down_.store(true);
    std::vector<WaitingPoll> pollers;
    std::unordered_map<std::string, CommandWaiter> waiters;
    {
        auto guard = co_await state_lock_.lock();
        state_->pending.clear();
        waiters = std::exchange(state_->waiters, {});
        pollers = std::exchange(state_->pollers, {});
    }
    // Dropping the senders fails every waiting caller: as one whose command
    // may have run when a client took it, else with "channel closed".
    waiters.clear();
    wake_all(std::move(pollers));
}

BrowserBridgeRuntime& browser_bridge_runtime() {
    static BrowserBridgeRuntime* runtime = new BrowserBridgeRuntime();
    return *runtime;
}

async::Task<std::shared_ptr<BrowserBridge>> current_browser_bridge() {
    auto& runtime = browser_bridge_runtime();
    auto guard = co_await runtime.lock.lock();
    if (!runtime.running) co_return nullptr;
    co_return runtime.running->bridge;
}

} // namespace tovalo::services::browser::command_queue
