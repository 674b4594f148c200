/*
 * Decides what becomes of a chat send whose operation id may have been seen before, and records
 * sends that failed. The lookup goes from confirmed results through the ledger row and live runs
 * to the agent's saved history, and the first source with an answer ends it. Only when none of
 * them accounts for the operation does it come back empty, which leaves the message free to be
 * sent. Ledger reads and writes made here run on the blocking pool, away from the coroutines.
 */
#include "chat/entrypoints/operations/operations.hpp"

#include "agents/claude/run/outbox_runs.hpp"
#include "agents/codex/turns/lifecycle/run_markers.hpp"
#include "agents/dispatch/send/reconcile_outbox_operation.hpp"
#include "chat/operation_ledger/aliases.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/operation_ledger/status.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::entrypoints::operations {

namespace {

namespace ledger = operation_ledger::repository;
namespace ledger_status = operation_ledger::status;
using contracts::ChatOperationLedgerEntry;
using contracts::ChatSendResult;
using chat::send::ChatSendError;
using Existing = std::expected<std::optional<ChatSendResult>, ChatSendError>;

platform::async::Task<ledger::Outcome<std::optional<ChatOperationLedgerEntry>>> load_ledger_entry_on_pool(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id) {
    // The job owns all it uses: this function returns before the job is done, so captured
    // references would dangle, and the shared pointer keeps the repository alive until the read
    // ends.
    return platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id), operation_id = std::move(operation_id)] {
            return ledger::load_operation_ledger_entry(*settings, session_id, operation_id);
        });
}

platform::async::Task<ledger::Outcome<void>> persist_ledger_entry_on_pool(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id,
    ChatOperationLedgerEntry entry) {
    return platform::async::spawn_blocking([settings = std::move(settings), session_id = std::move(session_id),
                                            operation_id = std::move(operation_id), entry = std::move(entry)] {
        return ledger::persist_operation_ledger_entry(*settings, session_id, operation_id, entry);
    });
}

// The operation id as an optional value in debug form: Some("…").
std::string debug_optional_text(std::string_view text) {
    // Quotes and backslashes are escaped, so op"1 becomes Some("op\"1").
    std::string out = "Some(\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out += "\")";
    return out;
}

} // namespace

// Builds a result for an operation known as sent whose ledger row holds none; fields not set here
// keep their defaults.
ChatSendResult sent_operation_result(std::string operation_id, std::int64_t completed_at) {
    ChatSendResult result;
    result.status = contracts::ChatSendStatus::Sent;
    result.operation_id = std::move(operation_id);
    result.completed_at = completed_at;
    return result;
}

// Has three outcomes: the stored result while its own turn is still active, empty when the session
// is idle, and an error when the session is busy with a run that cannot be matched to this result.
// A stored result marked failed, for example, skips the first test, so an active run in that
// session gives the error.
std::expected<std::optional<ChatSendResult>, std::string> resolve_sending_operation(
    const platform::shell::AppHandle& app, std::string_view session_id, const std::optional<ChatSendResult>& stored) {
    if (stored && stored->status == contracts::ChatSendStatus::Sending &&
        (agents::codex::turns::lifecycle::codex_send_result_has_active_turn(session_id, *stored) ||
         agents::claude::run::send_result_has_active_turn(app, session_id, *stored))) {
        return stored;
    }
    // Asks about the session, not the operation, so a run started by another message holds this
    // one back too.
    if (!runs::registry::active_chat_run_id(session_id)) return std::optional<ChatSendResult>{};
    return std::unexpected(std::string(kOperationSendInProgress));
}

bool stale_attempt_may_have_reached_agent(const ChatOperationLedgerEntry& entry) {
    // "sending" is written just before the agent is contacted; a "failed"
    // attempt reached it only when it was accepted first.
    if (entry.status == ledger_status::kSending) return true;
    // A failed row without a result, as record_operation_error writes it, counts as never accepted
    // and is retried without asking the agent's history.
    return entry.result && entry.result->accepted_at.has_value();
}

// A result means the operation is accounted for, empty means it may be sent, and an error means
// neither could be settled. Each step runs only if the ones before gave no answer; sending before
// the last of them could deliver the message twice.
platform::async::Task<Existing> resolve_existing_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::shared_ptr<db_utils::SettingsRepository> settings,
                                                           std::string session_id, std::string operation_id,
                                                           std::optional<std::string> thread_id) {
    auto confirmed =
        co_await operation_ledger::aliases::confirm_sent_operation_for_scope_async(settings, session_id, operation_id);
    if (!confirmed) co_return std::unexpected(ChatSendError::unadmitted(std::move(confirmed).error()));
    // A confirmed entry that holds no result does not end the search; the ledger row below is read
    // for it instead.
    if (*confirmed && (*confirmed)->result) co_return (*confirmed)->result;

    auto loaded = co_await load_ledger_entry_on_pool(settings, session_id, operation_id);
    if (!loaded) co_return std::unexpected(ChatSendError::unadmitted(std::move(loaded).error()));
    if (!*loaded) co_return std::optional<ChatSendResult>{};
    const auto entry = std::move(**loaded);
    if (ledger_status::operation_has_sent_authority(entry.status)) {
        if (entry.result) co_return entry.result;
        // The row's last update stands in for the completion time: updated_at 1500 gives
        // completed_at 1500.
        co_return sent_operation_result(operation_id, entry.updated_at);
    }
    // Only "sending" and "failed" rows need the checks below; a row in any other unsent state does
    // not stand in the way of a send.
    if (entry.status != ledger_status::kSending && entry.status != ledger_status::kFailed) {
        co_return std::optional<ChatSendResult>{};
    }
    auto resolved = resolve_sending_operation(*app, session_id, entry.result);
    if (!resolved) co_return std::unexpected(ChatSendError::unadmitted(std::move(resolved).error()));
    if (*resolved) co_return std::move(*resolved);
    if (stale_attempt_may_have_reached_agent(entry)) {
        // Nobody works on it now, but the earlier attempt may have reached
        // the agent: only its saved history can tell, and a second copy of
        // the message must not follow the first.
        auto thread = entry.result && entry.result->thread_id ? entry.result->thread_id : std::move(thread_id);
        // The thread stored with the earlier attempt goes before the caller's, since that is where
        // its message would be found.
        auto reconciled = co_await agents::dispatch::send::reconcile_outbox_operation(app, session_id, operation_id,
                                                                                     std::move(thread));
        // Not knowing is not the same as not sent: a failed look at the history stops the send. It
        // goes out as deferred, while the earlier failures go out as unadmitted.
        if (!reconciled) co_return std::unexpected(ChatSendError::deferred(std::move(reconciled).error()));
        if (*reconciled) co_return std::move(*reconciled);
    }
    LOG_INFO(kOperationsLogTarget, "Retrying stale chat operation for session '{}' op '{}'", session_id, operation_id);
    co_return std::optional<ChatSendResult>{};
}

// Marks the operation as failed in the ledger and logs why. The message goes to the log only; the
// row keeps just the status and the time. It returns nothing, so a caller cannot tell whether the
// row was written.
platform::async::Task<void> record_operation_error(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                   std::string session_id, std::string operation_id,
                                                   std::string message, std::int64_t now_ms) {
    ChatOperationLedgerEntry failed;
    failed.status = std::string(ledger_status::kFailed);
    failed.updated_at = now_ms;
    // Both ids are copied because the log lines below still need them; the repository and the
    // entry are not used again and are moved.
    auto written = co_await persist_ledger_entry_on_pool(std::move(settings), session_id, operation_id, std::move(failed));
    // A failed write is logged and then passed over, so the cause of the failed send is still
    // logged below.
    if (!written) {
        LOG_ERROR(kOperationsLogTarget, "Failed to record failed chat operation for session '{}' op '{}': {}",
                  session_id, operation_id, written.error());
    }
    LOG_WARN(kOperationsLogTarget, "outbox chat send failed for session '{}' op {}: {}", session_id,
             debug_optional_text(operation_id), message);
}

} // namespace tovalo::chat::entrypoints::operations
