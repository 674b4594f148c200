// Serialises the writes to each session's task-description history: one
// bounded queue and one worker task per busy session apply the operations one
// after the other, resolve a stale version by merging with the stored state,
// and tell the windows and the relay about every stored change before the
// requester gets its answer. Sessions run in parallel; a worker ends itself
// after 120 seconds without work.
#pragma once

#include "models/task_history.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SessionRepository;
class TaskHistoryOperations;
} // namespace tovalo::db_utils

namespace tovalo::services::history {

inline constexpr std::size_t kHistoryQueueCapacity = 64;
inline constexpr std::chrono::seconds kHistoryOpDeadline{60};
inline constexpr std::chrono::seconds kHistoryWorkerIdleLimit{120};

// The stored state, or the error text the requester receives.
using HistoryReply = std::expected<models::TaskHistoryState, std::string>;

struct SyncTask {
    std::string session_id;
    models::TaskHistoryState state;
    std::chrono::steady_clock::time_point deadline; // monotonic, on the runtime's clock
    std::int64_t expected_version = 0;
    platform::async::OneshotSender<HistoryReply> reply;
};

struct MergeTask {
    std::string session_id;
    models::TaskHistoryState remote_state;
    std::chrono::steady_clock::time_point deadline;
    platform::async::OneshotSender<HistoryReply> reply;
};

using HistoryOp = std::variant<SyncTask, MergeTask>;

class HistoryStateSequencer {
public:
    // `history` holds the repository's task-history operations, `sessions` the
    // session reads; `runtime` (null: the shared runtime) runs the workers and
    // gives the clock. No worker runs yet.
    static std::shared_ptr<HistoryStateSequencer> create(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::shared_ptr<db_utils::SessionRepository> sessions,
                                                         std::shared_ptr<db_utils::TaskHistoryOperations> history,
                                                         platform::async::Runtime* runtime = nullptr);

    // Stores `state` when the stored version is `expected_version`, else the
    // merge of both. "History sync timeout" after 60 s without an answer,
    // "Channel closed" when the operation was dropped unanswered.
    platform::async::Task<HistoryReply> enqueue_sync_task(std::string session_id, models::TaskHistoryState state,
                                                          std::int64_t expected_version);
    // Merges `remote_state` into the stored state ("History merge timeout").
    platform::async::Task<HistoryReply> enqueue_merge_task(std::string session_id,
                                                           models::TaskHistoryState remote_state);
    // Queues without waiting: "History operation queue is full; retry
    // shortly" or "... is closed; retry shortly" (the operation is dropped).
    platform::async::Task<std::expected<void, std::string>> enqueue_op(std::string session_id, HistoryOp op);

    // An operation built now expires at this instant.
    std::chrono::steady_clock::time_point deadline_from_now() const;
    // Whether the session currently has a queue and worker.
    platform::async::Task<bool> has_queue(std::string session_id);

    struct Shared;
    explicit HistoryStateSequencer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Closes every queue, so the workers end: they hold the shared state whose
    // senders would otherwise keep them waiting for ever.
    ~HistoryStateSequencer();
    HistoryStateSequencer(const HistoryStateSequencer&) = delete;
    HistoryStateSequencer& operator=(const HistoryStateSequencer&) = delete;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace tovalo::services::history
