/*
 * Turns calls on a client handle into commands on one bounded channel, read by the actor that owns
 * the app-server process. A method that needs an answer makes a oneshot pair, moves the sending
 * half into its command, queues it through queue_command and awaits the other half, so a full
 * queue and a late answer fail with different texts. ClientShared holds the channel's sending end,
 * the process id and the kill switch, and the actor gets its publishers. The stopped flag and the
 * turn-start gate have mutexes of their own and are read without a command.
 */
#include "agents/codex/app_server/client.hpp"

#include "agents/codex/app_server/actor/actor.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server {

using json = nlohmann::json;
using platform::async::Task;

namespace client {

// Wakes the waiters only after the lock is released, so a waiter that calls get() on resuming
// cannot block on a mutex still held here. The swap empties the list, so a second set() wakes
// nobody twice.
void StoppedFlag::set() {
    std::vector<platform::async::OneshotSender<std::monostate>> waiters;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter.send(std::monostate{});
}

bool StoppedFlag::get() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// The flag is tested and the waiter registered under one lock. Were they separate, a set() falling
// between them would miss this waiter and leave it suspended for good. The lock is released before
// the co_await, as set() needs it.
Task<void> StoppedFlag::wait() {
    auto [sender, receiver] = platform::async::oneshot<std::monostate>();
    {
        std::lock_guard lock(mutex_);
        if (stopped_) co_return;
        waiters_.push_back(std::move(sender));
    }
    (void)co_await receiver.receive();
}

} // namespace client

namespace {

constexpr std::string_view kActorClosed = "Codex app-server actor is closed";

AppError external(std::string detail) { return AppError::external_service_error(std::move(detail)); }

// State for a handle without an app-server. The local `receiver` is destroyed on return, which
// closes the channel, so queue_command reports the closed actor instead of waiting out its limit.
// The flag is already set, so wait_until_process_stopped() returns at once.
std::shared_ptr<client::ClientShared> detached_shared() {
    auto [commands, receiver] = platform::async::channel<client::CodexAppServerCommand>(client::kCommandCapacity);
    auto shared = std::make_shared<client::ClientShared>(std::move(commands), platform::async::Runtime::global());
    shared->publishers.stopped->set();
    return shared;
}

// Hands `command` to the actor within `bound`; `timed_out` names the wait.
Task<Result<void>> queue_command(client::ClientShared& shared, client::CodexAppServerCommand command,
                                 std::string timed_out) {
    // Waiting for a slot comes before handing over the command, so on a timeout the command was
    // never queued and the actor cannot act on it later.
    auto permit = co_await shared.commands.reserve(std::chrono::duration_cast<platform::async::Duration>(kCommandQueueTimeout));
    if (!permit) {
        using ReserveError = platform::async::Sender<client::CodexAppServerCommand>::ReserveError;
        if (permit.error() == ReserveError::TimedOut) co_return Err(external(std::move(timed_out)));
        co_return Err(external(std::string(kActorClosed)));
    }
    // The actor can close the channel between granting the slot and this send, so closure is
    // checked a second time.
    if (!permit->send(std::move(command))) co_return Err(external(std::string(kActorClosed)));
    co_return Result<void>{};
}

std::string queue_timeout_text(std::string_view what) {
    return fmt::format("Timed out queueing codex app-server {} after {} seconds", what, kCommandQueueTimeout.count());
}

} // namespace

CodexAppServerClient::CodexAppServerClient() : shared_(detached_shared()) {}

// Parking the receiver keeps the channel open with nobody reading it, and the stopped flag stays
// unset. Once kCommandCapacity commands wait untaken, the next one fails with the queueing timeout
// after 5 seconds.
CodexAppServerClient::CodexAppServerClient(auth::owned_runtime::AppOwnedCodexRuntime runtime) {
    auto [commands, receiver] = platform::async::channel<client::CodexAppServerCommand>(client::kCommandCapacity);
    shared_ = std::make_shared<client::ClientShared>(std::move(commands), platform::async::Runtime::global());
    shared_->runtime = std::move(runtime);
    shared_->parked_commands.emplace(std::move(receiver));
}

CodexAppServerClient::CodexAppServerClient(std::shared_ptr<client::ClientShared> shared) : shared_(std::move(shared)) {}

CodexAppServerClient::~CodexAppServerClient() = default;

std::shared_ptr<CodexAppServerClient> CodexAppServerClient::with_server(
    std::unique_ptr<transport::process::CodexAppServer> server, auth::owned_runtime::AppOwnedCodexRuntime runtime,
    platform::async::Runtime& rt) {
    auto [commands, command_queue] = platform::async::channel<client::CodexAppServerCommand>(client::kCommandCapacity);
    auto [descendants, descendant_queue] = platform::async::channel<types::notifications::ThreadStarted>(
        client::session::descendant_sources::kDescendantSourceQueueCapacity);
    auto shared = std::make_shared<client::ClientShared>(std::move(commands), rt);
    // Copied here and moved into the actor's context below, so handle and actor each have their
    // own runtime value. The process id and kill switch must likewise be read before `server` is
    // moved away.
    shared->runtime = runtime;
    shared->process_id = server->id();
    shared->kill = server->kill_switch();
    shared->descendant_sources.emplace(std::move(descendant_queue));
    // The context receives the publishers but not `shared` itself. Handing it the whole state
    // would let the actor keep its own command sender alive, and the channel would no longer close
    // when the last handle goes.
    auto context = std::make_unique<actor::ActorContext>(
        std::shared_ptr<transport::process::CodexAppServer>(std::move(server)), std::move(command_queue),
        shared->publishers, std::move(descendants), std::move(runtime), rt);
    platform::async::spawn(rt, actor::run_app_server_actor(std::move(context)));
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<CodexAppServerClient>(new CodexAppServerClient(std::move(shared)));
}

Task<Result<std::shared_ptr<CodexAppServerClient>>> CodexAppServerClient::spawn(
    auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime* rt) {
    platform::async::Runtime& runtime_ref = platform::async::Runtime::or_global(rt);
    auto server = co_await transport::process::CodexAppServer::spawn_with_runtime(runtime, &runtime_ref);
    if (!server) co_return Err(std::move(server).error());
    // `runtime` is moved only now, because the spawn above still needed it. A failed spawn returns
    // earlier, before any actor exists.
    co_return with_server(std::move(*server), std::move(runtime), runtime_ref);
}

Task<Result<std::shared_ptr<CodexAppServerClient>>> CodexAppServerClient::spawn_for_login(
    auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime* rt) {
    co_return co_await spawn(std::move(runtime), rt);
}

Task<Result<json>> CodexAppServerClient::request(std::string method, json params) {
    co_return co_await request_with_timeout(std::move(method), std::move(params), kDefaultRequestTimeout);
}

// The actor gets `limit` itself and this side waits one second longer, so the actor's own timeout
// error normally arrives first. With the default 30 seconds the wait here is 31, and with up to 5
// for queueing a call can last about 36. The text below still names 30.
Task<Result<json>> CodexAppServerClient::request_with_timeout(std::string method, json params,
                                                              std::chrono::seconds limit) {
    const std::uint64_t id = transport::process::next_request_id();
    auto [reply, answer] = platform::async::oneshot<Result<json>>();
    // `method` is copied, not moved, because the error texts below still use it.
    client::CodexAppServerCommand command = client::Request{method, std::chrono::duration_cast<platform::async::Duration>(limit), std::move(params), id,
                            std::move(reply)};
    std::string timed_out = queue_timeout_text(method);
    auto queued = co_await queue_command(*shared_, std::move(command), std::move(timed_out));
    if (!queued) co_return Err(std::move(queued).error());
    auto received = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(limit + std::chrono::seconds(1)), answer.receive());
    // Three layers are unwrapped in order: no answer in time, the reply sender dropped without an
    // answer, then the actor's own result, which may itself be an error.
    if (!received) {
        co_return Err(external(fmt::format("codex app-server {} timed out after {} seconds", method, limit.count())));
    }
    if (!*received) co_return Err(external(fmt::format("codex app-server {} response channel closed", method)));
    co_return std::move(**received);
}

// Queueing and answering have separate limits, 5 and 6 seconds, so a caller may wait about 11 in
// all. A timeout on the answer does not withdraw the resolution: it is already queued and may
// still take effect.
Task<Result<void>> CodexAppServerClient::resolve_approval(CodexAppServerApprovalResolution resolution) {
    auto [reply, answer] = platform::async::oneshot<Result<void>>();
    client::CodexAppServerCommand command = client::ResolveApproval{std::move(resolution), std::move(reply)};
    std::string timed_out = queue_timeout_text("approval resolution");
    auto queued = co_await queue_command(*shared_, std::move(command), std::move(timed_out));
    if (!queued) co_return queued;
    auto received = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(kApprovalReplyTimeout), answer.receive());
    if (!received) {
        // The text names the queueing limit, as callers have always shown it.
        co_return Err(external(fmt::format("Timed out resolving codex app-server approval after {} seconds",
                                           kCommandQueueTimeout.count())));
    }
    if (!*received) co_return Err(external("codex app-server approval response channel closed"));
    co_return std::move(**received);
}

Task<Result<bool>> CodexAppServerClient::claim_observed_approval(chat::approvals::models::ChatApprovalRequest request) {
    auto [reply, answer] = platform::async::oneshot<Result<bool>>();
    client::CodexAppServerCommand command = client::ClaimApproval{std::move(request), std::move(reply)};
    std::string timed_out = queue_timeout_text("approval claim");
    auto queued = co_await queue_command(*shared_, std::move(command), std::move(timed_out));
    if (!queued) co_return Err(std::move(queued).error());
    // Without a timeout this wait ends only when the actor answers or drops the sender. The
    // 5-second limit above covers queueing alone.
    auto received = co_await answer.receive();
    if (!received) co_return Err(external("codex app-server approval claim response channel closed"));
    co_return std::move(*received);
}

Task<Result<void>> CodexAppServerClient::decline_observed_approvals(
    std::vector<chat::approvals::models::ChatApprovalRequest> requests) {
    auto [reply, answer] = platform::async::oneshot<Result<void>>();
    client::CodexAppServerCommand command = client::DeclineApprovals{std::move(requests), std::move(reply)};
    std::string timed_out = queue_timeout_text("approval cleanup");
    auto queued = co_await queue_command(*shared_, std::move(command), std::move(timed_out));
    if (!queued) co_return queued;
    auto received = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(kApprovalReplyTimeout), answer.receive());
    if (!received) {
        co_return Err(external(fmt::format("Timed out cleaning up codex app-server approvals after {} seconds",
                                           kApprovalReplyTimeout.count())));
    }
    if (!*received) co_return Err(external("codex app-server approval cleanup response channel closed"));
    co_return std::move(**received);
}

// Success means only that the interrupt was queued. The command carries a request id but no reply
// sender, so a later failure cannot reach this caller.
Task<Result<void>> CodexAppServerClient::abandon_turn(std::string thread_id, std::string turn_id) {
    const std::uint64_t id = transport::process::next_request_id();
    client::CodexAppServerCommand command = client::AbandonTurn{std::move(thread_id), std::move(turn_id), id};
    std::string timed_out = queue_timeout_text("turn abandon");
    co_return co_await queue_command(*shared_, std::move(command), std::move(timed_out));
}

Task<void> CodexAppServerClient::forget_turn_route(std::string thread_id, std::string turn_id) {
    // A stopped actor has no route left to forget.
    client::CodexAppServerCommand command = client::ForgetTurnRoute{std::move(thread_id), std::move(turn_id)};
    (void)co_await shared_->commands.send(std::move(command));
}

Task<Result<json>> CodexAppServerClient::read_account_rate_limits() {
    co_return co_await request("account/rateLimits/read", json());
}

// Closing of the command channel and stopping of the process are separate events: the channel may
// be closed while the child is still shutting down. Wait on the stopped flag when the process
// itself must be gone.
Task<void> CodexAppServerClient::wait_until_closed() { co_await shared_->commands.closed(); }

bool CodexAppServerClient::process_has_stopped() const { return shared_->publishers.stopped->get(); }

Task<void> CodexAppServerClient::wait_until_process_stopped() { co_await shared_->publishers.stopped->wait(); }

// Holds for turn starts only as long as they check `open` and enter the queue under this same
// mutex.
void CodexAppServerClient::close_turn_start_admission_gate() {
    std::lock_guard lock(shared_->turn_start_gate->mutex);
    shared_->turn_start_gate->open = false;
}

// A snapshot: the gate may close right after the lock is released, so true is no promise that a
// later start is admitted.
bool CodexAppServerClient::turn_start_admission_open() const {
    std::lock_guard lock(shared_->turn_start_gate->mutex);
    return shared_->turn_start_gate->open;
}

// Bypasses the command queue, so a full queue cannot delay it. A handle without a kill switch does
// nothing here.
void CodexAppServerClient::kill_process() {
    if (shared_->kill) shared_->kill();
}

// Recorded when the server was handed over and not cleared here when the process ends, so a value
// does not show that it still runs.
std::optional<pid_t> CodexAppServerClient::process_id() const { return shared_->process_id; }

const auth::owned_runtime::AppOwnedCodexRuntime& CodexAppServerClient::runtime() const { return shared_->runtime; }

bool CodexAppServerClient::command_channel_open() const { return !shared_->commands.is_closed(); }

} // namespace tovalo::agents::codex::app_server

namespace tovalo::agents::codex::app_server {

// Transport and app-server errors pass through as they came. Only a reply that arrived but maps to
// no known outcome becomes the error made here, so a caller never mistakes an unreadable answer
// for a withdrawn input.
platform::async::Task<Result<PendingInputReplayOutcome>> CodexAppServerClient::detach_pending_input_for_replay(
    std::string thread_id, std::string expected_turn_id, std::string client_user_message_id) {
    nlohmann::json params = nlohmann::json::object();
    params["threadId"] = std::move(thread_id);
    params["expectedTurnId"] = std::move(expected_turn_id);
    params["clientUserMessageId"] = std::move(client_user_message_id);
    auto answer = co_await request("turn/detachPendingInputForReplay", std::move(params));
    if (!answer) co_return Err(std::move(answer).error());
    const auto outcome = replay_outcome_of_answer(*answer);
    if (!outcome) {
        co_return Err(AppError::external_service_error("turn/detachPendingInputForReplay returned an invalid outcome"));
    }
    co_return *outcome;
}

} // namespace tovalo::agents::codex::app_server
