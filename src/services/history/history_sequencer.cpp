#include "services/history/history_sequencer.hpp"

#include "db_utils/session_repository.hpp"
#include "db_utils/task_history_operations.hpp"
#include "events/session_events.hpp"
#include "platform/async/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/task_history_checksum.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>

namespace tovalo::services::history {

using models::TaskHistoryState;
using platform::async::Runtime;
using platform::async::Task;

namespace {

constexpr std::string_view kQueueFull = "History operation queue is full; retry shortly";
constexpr std::string_view kQueueClosed = "History operation queue is closed; retry shortly";
constexpr std::string_view kChannelClosed = "Channel closed";

struct QueueEntry {
    platform::async::Sender<HistoryOp> sender;
    // Tells a worker's own entry from that of a newer worker for the same session.
    std::uint64_t generation = 0;
};

void write_stderr_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

struct HistoryStateSequencer::Shared {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<db_utils::SessionRepository> sessions;
    std::shared_ptr<db_utils::TaskHistoryOperations> history;
    Runtime* runtime = nullptr;

    platform::async::AsyncMutex mutex; // guards the two members below
    std::map<std::string, QueueEntry, std::less<>> senders;
    std::uint64_t next_generation = 0;
};

namespace {

using Shared = HistoryStateSequencer::Shared;

// The repository calls on the blocking pool. Plain functions, not coroutines:
// g++ 12 lets a lambda inside a coroutine capture a parameter from the
// caller's argument instead of the frame's copy, which dangles.
Task<Result<std::optional<runtime::Session>>> read_session(Shared& shared, std::string session_id) {
    return platform::async::spawn_blocking(
        *shared.runtime, [sessions = shared.sessions, session_id = std::move(session_id)] {
            return sessions->get_session_by_id(session_id);
        });
}

Task<Result<TaskHistoryState>> read_state(Shared& shared, std::string session_id) {
    return platform::async::spawn_blocking(
        *shared.runtime, [history = shared.history, session_id = std::move(session_id)] {
            return history->get_task_history_state(session_id);
        });
}

Task<Result<TaskHistoryState>> write_state(Shared& shared, std::string session_id, TaskHistoryState state,
                                           std::int64_t expected_version) {
    return platform::async::spawn_blocking(
        *shared.runtime, [history = shared.history, session_id = std::move(session_id), state = std::move(state),
                          expected_version] { return history->sync_task_history_state(session_id, state, expected_version); });
}

Task<Result<TaskHistoryState>> write_merge(Shared& shared, std::string session_id, TaskHistoryState local,
                                           TaskHistoryState remote) {
    return platform::async::spawn_blocking(
        *shared.runtime, [history = shared.history, session_id = std::move(session_id), local = std::move(local),
                          remote = std::move(remote)] {
            const auto merged = history->merge_task_history_states(local, remote);
            return history->sync_task_history_state(session_id, merged, local.version);
        });
}

Task<void> notify_task_state_updated(std::shared_ptr<Shared> shared, std::string session_id, TaskHistoryState state) {
    auto session = co_await read_session(*shared, session_id);
    // The change is stored already: a missing session or a failed read or
    // emission must not turn it into a failure.
    if (session && *session) (void)events::emit_session_updated_from_model(*shared->app, **session);
    events::emit_history_state_changed(*shared->app, session_id, "task", state);
}

Task<HistoryReply> resolve_task_conflict(std::shared_ptr<Shared> shared, std::string session_id,
                                         TaskHistoryState remote) {
    auto local = co_await read_state(*shared, session_id);
    if (!local) {
        write_stderr_line(fmt::format("[HistorySync] Failed to get local task state for session {}: {}", session_id,
                                      local.error().to_string()));
        co_return std::unexpected(local.error().to_string());
    }
    // The version read is the expected one: the merge's write fails when
    // another write came in between, and is not tried again.
    auto stored = co_await write_merge(*shared, session_id, std::move(*local), std::move(remote));
    if (!stored) {
        write_stderr_line(fmt::format("[HistorySync] Task merge sync failed for session {}: {}", session_id,
                                      stored.error().to_string()));
        co_return std::unexpected(stored.error().to_string());
    }
    co_await notify_task_state_updated(shared, session_id, *stored);
    co_return std::move(*stored);
}

Task<HistoryReply> process_sync(std::shared_ptr<Shared> shared, std::string session_id, TaskHistoryState state,
                                std::int64_t expected_version) {
    const auto computed =
        utils::sessions::compute_task_history_checksum(state.entries, state.current_index, state.version);
    if (!state.checksum.empty() && state.checksum != computed) {
        write_stderr_line(fmt::format("[CHECKSUM] Mismatch detected for session {} (task): expected {}, got {}",
                                      session_id, state.checksum, computed));
    }
    auto stored = co_await write_state(*shared, session_id, state, expected_version);
    if (stored) {
        co_await notify_task_state_updated(shared, session_id, *stored);
        co_return std::move(*stored);
    }
    if (stored.error().kind() == ErrorKind::Conflict) {
        auto merged = co_await resolve_task_conflict(shared, session_id, std::move(state));
        co_return merged;
    }
    write_stderr_line(
        fmt::format("[HistorySync] Task sync failed for session {}: {}", session_id, stored.error().to_string()));
    co_return std::unexpected(stored.error().to_string());
}

// Runs one queued operation unless its requester stopped waiting or its
// deadline passed; a skipped operation is dropped, which closes its reply.
Task<void> handle_op(std::shared_ptr<Shared> shared, HistoryOp op) {
    const auto now = shared->runtime->clock().monotonic_now();
    if (auto* sync = std::get_if<SyncTask>(&op)) {
        if (sync->reply.is_closed() || now > sync->deadline) co_return;
        auto reply = co_await process_sync(shared, sync->session_id, std::move(sync->state), sync->expected_version);
        (void)sync->reply.send(std::move(reply));
        co_return;
    }
    auto& merge = std::get<MergeTask>(op);
    if (merge.reply.is_closed() || now > merge.deadline) co_return;
    auto reply = co_await resolve_task_conflict(shared, merge.session_id, std::move(merge.remote_state));
    (void)merge.reply.send(std::move(reply));
}

Task<void> remove_own_entry(std::shared_ptr<Shared> shared, const std::string& session_id, std::uint64_t generation) {
    auto guard = co_await shared->mutex.lock();
    auto it = shared->senders.find(session_id);
    if (it != shared->senders.end() && it->second.generation == generation) shared->senders.erase(it);
}

// Ends the worker's own entry, unless the sequencer is gone (its map with it).
Task<void> remove_own_entry_if_any(const std::weak_ptr<Shared>& weak_shared, const std::string& session_id,
                                   std::uint64_t generation) {
    if (auto shared = weak_shared.lock()) co_await remove_own_entry(std::move(shared), session_id, generation);
}

// Holds the sequencer's state weakly: the state keeps this worker's queue
// open through the map's sender, so a strong hold would make a cycle that no
// one breaks once the runtime stops with the worker parked (its coroutine
// frames were leaked). With the sequencer gone, the queue closes and the
// worker ends; operations still queued are dropped, which closes their replies.
Task<void> run_worker(std::weak_ptr<Shared> weak_shared, std::string session_id,
                      platform::async::Receiver<HistoryOp> receiver, std::uint64_t generation) {
    for (;;) {
        auto next = co_await platform::async::timeout(kHistoryWorkerIdleLimit, receiver.recv());
        if (!next) break;
        if (!*next) {
            co_await remove_own_entry_if_any(weak_shared, session_id, generation);
            co_return;
        }
        auto shared = weak_shared.lock();
        if (!shared) co_return;
        co_await handle_op(std::move(shared), std::move(**next));
    }
    // Idle: dropping the map's sender closes the queue; operations that were
    // queued just before still get their turn.
    co_await remove_own_entry_if_any(weak_shared, session_id, generation);
    for (;;) {
        auto op = co_await receiver.recv();
        if (!op) co_return;
        auto shared = weak_shared.lock();
        if (!shared) co_return;
        co_await handle_op(std::move(shared), std::move(*op));
    }
}

template <class Op>
Task<HistoryReply> enqueue_and_wait(HistoryStateSequencer& sequencer, std::string session_id, Op op,
                                    platform::async::OneshotReceiver<HistoryReply> reply, std::string_view timeout_text) {
    auto queued = co_await sequencer.enqueue_op(std::move(session_id), HistoryOp(std::move(op)));
    if (!queued) co_return std::unexpected(std::move(queued).error());
    auto answer = co_await platform::async::timeout(kHistoryOpDeadline, reply.receive());
    if (!answer) co_return std::unexpected(std::string(timeout_text));
    if (!*answer) co_return std::unexpected(std::string(kChannelClosed));
    co_return std::move(**answer);
}

} // namespace

std::shared_ptr<HistoryStateSequencer> HistoryStateSequencer::create(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SessionRepository> sessions,
    std::shared_ptr<db_utils::TaskHistoryOperations> history, Runtime* runtime) {
    auto shared = std::make_shared<Shared>();
    shared->app = std::move(app);
    shared->sessions = std::move(sessions);
    shared->history = std::move(history);
    shared->runtime = runtime ? runtime : &Runtime::global();
    return std::make_shared<HistoryStateSequencer>(std::move(shared));
}

HistoryStateSequencer::~HistoryStateSequencer() {
    // No call of this sequencer can be running any more; only a worker's own
    // clean-up may hold the lock, and that worker ends anyway.
    if (auto guard = shared_->mutex.try_lock()) shared_->senders.clear();
}

std::chrono::steady_clock::time_point HistoryStateSequencer::deadline_from_now() const {
    return shared_->runtime->clock().monotonic_now() + kHistoryOpDeadline;
}

Task<HistoryReply> HistoryStateSequencer::enqueue_sync_task(std::string session_id, TaskHistoryState state,
                                                            std::int64_t expected_version) {
    auto [reply, receiver] = platform::async::oneshot<HistoryReply>();
    SyncTask op{session_id, std::move(state), deadline_from_now(), expected_version, std::move(reply)};
    auto answer = co_await enqueue_and_wait(*this, std::move(session_id), std::move(op), std::move(receiver),
                                            "History sync timeout");
    co_return answer;
}

Task<HistoryReply> HistoryStateSequencer::enqueue_merge_task(std::string session_id, TaskHistoryState remote_state) {
    auto [reply, receiver] = platform::async::oneshot<HistoryReply>();
    MergeTask op{session_id, std::move(remote_state), deadline_from_now(), std::move(reply)};
    auto answer = co_await enqueue_and_wait(*this, std::move(session_id), std::move(op), std::move(receiver),
                                            "History merge timeout");
    co_return answer;
}

Task<std::expected<void, std::string>> HistoryStateSequencer::enqueue_op(std::string session_id, HistoryOp op) {
    auto shared = shared_;
    auto guard = co_await shared->mutex.lock();
    auto it = shared->senders.find(session_id);
    if (it == shared->senders.end()) {
        auto [sender, receiver] = platform::async::channel<HistoryOp>(kHistoryQueueCapacity);
        const std::uint64_t generation = ++shared->next_generation;
        platform::async::spawn(*shared->runtime, run_worker(std::weak_ptr<Shared>(shared), session_id, std::move(receiver), generation));
        it = shared->senders.emplace(session_id, QueueEntry{std::move(sender), generation}).first;
    }
    auto sent = it->second.sender.try_send(std::move(op));
    if (!sent) {
        using E = platform::async::Sender<HistoryOp>::TrySendError;
        co_return std::unexpected(std::string(sent.error() == E::Full ? kQueueFull : kQueueClosed));
    }
    co_return std::expected<void, std::string>{};
}

Task<bool> HistoryStateSequencer::has_queue(std::string session_id) {
    auto shared = shared_;
    auto guard = co_await shared->mutex.lock();
    co_return shared->senders.contains(session_id);
}

} // namespace tovalo::services::history
