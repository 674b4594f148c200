/*
 * Settles the steering operations of a turn that was aborted or failed, through one shared
 * coroutine that both public finishers call with a different event kind. The accepted ids are
 * first split by what the commit ledger says; committed ones leave the outbox, and the rest are
 * handled one by one: commit state read again, "canceled" record written, event emitted. Only ids
 * that pass all of that are collected and handed back to the queue in a single call at the end.
 * Ledger and outbox errors are logged here and do not reach the caller, so the finishers return
 * nothing to check.
 */
#include "agents/codex/turns/send/finish/steer_settlement.hpp"

#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_events/live_run_events.hpp"
#include "chat/send/operation_persistence.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::turns::send::finish::outcomes {

namespace {

constexpr std::string_view kSteerSettlementLogTarget = "app::agents::codex::turns::send::finish::outcomes";

using chat::contracts::ChatSendStatus;

// Null when no settings are registered; persist_canceled_accepted_steer_operation then logs a
// "database not ready" error in place of the write.
std::shared_ptr<db_utils::SettingsRepository> steer_settings_of(const platform::shell::AppHandle& app) {
    auto settings = db_utils::registered_settings(app);
    return settings ? *settings : nullptr;
}

// Selects the event sent for each canceled operation; partition, persistence and requeue are the
// same for both kinds.
enum class SteerEventKind : std::uint8_t { Aborted, Failed };

// The part shared by the aborted and the failed turn: only the event differs.
platform::async::Task<void> finish_unsuccessful_steer_operations(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string run_id,
    std::vector<std::string> accepted, std::optional<std::string> primary_operation_id,
    std::optional<std::string> thread_id, std::int64_t timestamp, SteerEventKind kind, std::string failure_text) {
    // Read once for the partition; persist_canceled_accepted_steer_operation looks the settings up
    // again from the app for each operation.
    auto settings = steer_settings_of(*app);
    auto partition = co_await partition_accepted_steer_operation_ids_by_commit(settings, session_id,
                                                                               std::move(primary_operation_id),
                                                                               std::move(accepted));
    // Committed ids leave the outbox before the loop starts, so the final requeue works on a list
    // that never contained them.
    co_await remove_committed_steer_outbox_entries(app, session_id, std::move(partition.committed));
    std::vector<std::string> requeue;
    for (auto& operation_id : partition.uncommitted) {
        const bool canceled = co_await persist_canceled_accepted_steer_operation(app, session_id, operation_id, run_id,
                                                                                 thread_id, std::nullopt, timestamp);
        // False means the id was held or turned out to be committed since the partition. It then
        // gets no event and is not requeued, since a requeue could send a message twice.
        if (!canceled) continue;
        if (kind == SteerEventKind::Aborted) {
            chat::runs::stream_events::emit_chat_stream_event(
                *app, aborted_steer_stream_event(session_id, thread_id, operation_id, run_id, timestamp));
        } else {
            // The view points into this coroutine's own thread_id parameter, which outlives the
            // emit call.
            const auto event_thread =
                thread_id ? std::optional<std::string_view>(*thread_id) : std::optional<std::string_view>{};
            // Stamped with the run clock at the time of emission, while the aborted event carries
            // the settlement timestamp passed in by the caller.
            chat::runs::stream_events::emit_chat_stream_event(
                *app, chat::send::live::live_events::live_run_events::failed_run_event_payload(
                          session_id, event_thread, std::string_view(operation_id), run_id,
                          chat::runs::registry::chat_run_clock_ms(), failure_text, std::nullopt));
        }
        // The id is moved out only here, after the events that read it. With accepted ids a, b and
        // c, where a is committed and b is held, requeue ends up as just c.
        requeue.push_back(std::move(operation_id));
    }
    co_await requeue_uncommitted_steer_outbox_entries(std::move(app), std::move(session_id), std::move(requeue));
}

} // namespace

// Builds the payload without sending it. threadId is always present, as null when the thread is
// unknown, so a reader can rely on the key. Each inner pair starts with a string, which is what
// makes nlohmann::json build an object here and not an array.
nlohmann::json aborted_steer_stream_event(std::string_view session_id, const std::optional<std::string>& thread_id,
                                          std::string_view operation_id, std::string_view run_id,
                                          std::int64_t timestamp) {
    // nlohmann::json keeps object keys sorted, which is the order the event needs.
    return nlohmann::json{{"event", "aborted"},
                          {"appSessionId", session_id},
                          {"threadId", thread_id ? nlohmann::json(*thread_id) : nlohmann::json(nullptr)},
                          {"operationId", operation_id},
                          {"runId", run_id},
                          {"timestamp", timestamp}};
}

// Reduces the ledger answer to three cases: an error when it could not be read, true only for a
// stored result with status "sent", and false for no result or any other status. Callers must keep
// the error apart from false, because false allows the operation to be canceled and requeued.
platform::async::Task<Outcome<bool>> accepted_steer_operation_was_committed(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id) {
    auto authority = co_await operation_result_before_abort(std::move(settings), std::move(session_id),
                                                            std::move(operation_id));
    if (!authority) co_return std::unexpected(std::move(authority).error());
    co_return *authority && (*authority)->status == ChatSendStatus::Sent;
}

platform::async::Task<SteerCommitPartition> partition_accepted_steer_operation_ids_by_commit(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id,
    std::optional<std::string> primary_operation_id, std::vector<std::string> accepted) {
    SteerCommitPartition partition;
    // The helper drops repeats and the primary operation first, so each steer id is settled once
    // and the primary is left to its own outcome. For primary p and accepted p, a, a, b the loop
    // sees a, b.
    for (auto& operation_id : accepted_steer_operation_ids_needing_completion(primary_operation_id, accepted)) {
        auto committed = co_await accepted_steer_operation_was_committed(settings, session_id, operation_id);
        // An unreadable state is not treated as uncommitted: the id goes in neither list, so
        // nothing later removes, cancels or requeues it.
        if (!committed) {
            LOG_WARN(kSteerSettlementLogTarget,
                     "Holding accepted steered operation '{}' for session '{}' because commit authority could not be "
                     "read: {}",
                     operation_id, session_id, committed.error());
            continue;
        }
        (*committed ? partition.committed : partition.uncommitted).push_back(std::move(operation_id));
    }
    co_return partition;
}

// Each id is removed by its own call, and a failure is logged before going on, so one bad entry
// does not keep the others in the outbox.
platform::async::Task<void> remove_committed_steer_outbox_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string session_id,
                                                                  std::vector<std::string> committed) {
    for (auto& operation_id : committed) {
        auto removed =
            co_await chat::outbox::service::scope::remove_committed_operation_from_outbox_scope(app, session_id, operation_id);
        if (!removed) {
            LOG_WARN(kSteerSettlementLogTarget,
                     "Failed to reconcile committed steered operation '{}' from the outbox for session '{}': {}",
                     operation_id, session_id, removed.error().to_string());
        }
    }
}

// Asks the ledger again before writing, since the operation may have been committed after the
// partition was made. An unreadable state or a commit returns false with nothing written.
// Otherwise a canceled result is built and stored, and the return is true even when the store
// fails.
platform::async::Task<bool> persist_canceled_accepted_steer_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      std::string session_id, std::string operation_id,
                                                                      std::string run_id,
                                                                      std::optional<std::string> thread_id,
                                                                      std::optional<std::string> turn_id,
                                                                      std::int64_t timestamp) {
    auto settings = steer_settings_of(*app);
    auto committed = co_await accepted_steer_operation_was_committed(settings, session_id, operation_id);
    if (!committed) {
        LOG_WARN(kSteerSettlementLogTarget,
                 "Holding accepted steered operation '{}' for session '{}' because commit authority could not be "
                 "rechecked: {}",
                 operation_id, session_id, committed.error());
        co_return false;
    }
    // Committed in the meantime: a canceled record must not compete with the sent one.
    if (*committed) co_return false;
    // The check above yields only a bool; this read fetches the stored result itself, whose
    // acceptance details are carried over below.
    auto stored = co_await operation_result_before_abort(settings, session_id, operation_id);
    if (!stored) {
        LOG_WARN(kSteerSettlementLogTarget,
                 "Holding accepted steered operation '{}' for session '{}' because operation authority could not be "
                 "read: {}",
                 operation_id, session_id, stored.error());
        co_return false;
    }

    ChatSendResult canceled;
    canceled.status = ChatSendStatus::Canceled;
    canceled.operation_id = operation_id;
    canceled.run_id = run_id;
    canceled.completed_at = timestamp;
    canceled.thread_id = thread_id;
    canceled.turn_id = turn_id;
    // Only a stored result with an accepted time contributes, and its ids then win over the
    // arguments. Stored thread A, turn T and accepted time 500, called with thread B, no turn and
    // timestamp 900, gives thread A, turn T, accepted 500, completed 900. Without an accepted time
    // the result keeps thread B, no turn and no accepted time.
    if (*stored && (*stored)->accepted_at) {
        const auto& kept = **stored;
        if (kept.thread_id) canceled.thread_id = kept.thread_id;
        if (kept.turn_id) canceled.turn_id = kept.turn_id;
        canceled.accepted_at = kept.accepted_at;
    }

    // Starts as an error so that absent settings take the same logging path as a failed write.
    std::expected<void, std::string> written = std::unexpected(db_utils::database_not_ready().to_string());
    if (settings) {
        written = co_await chat::send::operation_persistence::persist_completed_operation_if_needed(
            settings, session_id, operation_id, canceled, timestamp);
    }
    // A failed write is logged only; the operation still counts as canceled, so the caller goes on
    // to announce and requeue it.
    if (!written) {
        LOG_WARN(kSteerSettlementLogTarget, "Failed to persist settled steered Codex app-server operation for session '{}': {}",
                 session_id, written.error());
    }
    co_return true;
}

platform::async::Task<void> requeue_uncommitted_steer_outbox_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string session_id,
                                                                     std::vector<std::string> operation_ids) {
    // The session id is passed as a copy because the warning below still needs it; the ids are not
    // used again and are moved.
    auto requeued = co_await chat::outbox::service::scope::requeue_uncommitted_steer_operations(app, session_id,
                                                                                                std::move(operation_ids));
    if (!requeued) {
        LOG_WARN(kSteerSettlementLogTarget, "Failed to requeue uncommitted steered operations for session '{}': {}",
                 session_id, requeued.error().to_string());
    }
}

// Passes an empty failure text, which the aborted event does not use.
platform::async::Task<void> finish_canceled_accepted_steer_operations(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string run_id,
    std::vector<std::string> accepted, std::optional<std::string> primary_operation_id,
    std::optional<std::string> thread_id, std::int64_t timestamp) {
    co_await finish_unsuccessful_steer_operations(std::move(app), std::move(session_id), std::move(run_id),
                                                  std::move(accepted), std::move(primary_operation_id),
                                                  std::move(thread_id), timestamp, SteerEventKind::Aborted, {});
}

// Only the message of the failure is used; it becomes the failure text of each operation's event.
platform::async::Task<void> finish_failed_accepted_steer_operations(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string run_id,
    std::vector<std::string> accepted, std::optional<std::string> primary_operation_id,
    std::optional<std::string> thread_id, std::int64_t timestamp,
    app_server::types::terminal_failures::CodexAppServerTurnFailure failure) {
    co_await finish_unsuccessful_steer_operations(std::move(app), std::move(session_id), std::move(run_id),
                                                  std::move(accepted), std::move(primary_operation_id),
                                                  std::move(thread_id), timestamp, SteerEventKind::Failed,
                                                  std::move(failure.message));
}

} // namespace tovalo::agents::codex::turns::send::finish::outcomes
