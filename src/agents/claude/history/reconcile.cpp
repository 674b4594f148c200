/*
 * Settles whether a send operation reached Claude by looking for its message in the saved
 * transcript. It resolves the session's directory and bound Claude conversation, finds the stored
 * operation, asks a transcript host about its message, and persists a sent result if the message
 * is there. An empty success means that nothing could be confirmed; an error means that a step
 * failed or the conversation is a different one.
 */
#include "agents/claude/history/reconcile.hpp"

#include "agents/claude/history/links.hpp"
#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/subagents/live.hpp"
#include "agents/claude/transcript_host.hpp"
#include "agents/dispatch/session.hpp"
#include "chat/send/operation_persistence.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::history {

using platform::async::Task;

namespace {

// The error side of the outcome is plain text, so application errors are flattened to their string
// form here.
std::unexpected<std::string> reconcile_failure(const AppError& error) { return std::unexpected(error.to_string()); }

} // namespace

Task<Reconciled> reconcile_operation(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                                     std::string operation_id, std::optional<std::string> expected_claude_session_id,
                                     runtime::process::ClaudeHostOptions options) {
    std::string cwd;
    {
        auto session = co_await dispatch::session(app, app_session_id);
        if (!session) co_return reconcile_failure(session.error());
        cwd = std::move(session->project_directory);
    }
    auto database = pool(*app);
    if (!database) co_return reconcile_failure(database.error());
    auto bound = co_await runtime::storage::binding(*database, app_session_id, options.runtime);
    if (!bound) co_return reconcile_failure(bound.error());
    // Checked before any lookup, so an operation is not judged against another conversation's
    // transcript. Without an expected id the bound one is accepted.
    if (expected_claude_session_id && *expected_claude_session_id != *bound) {
        co_return std::unexpected(std::string(kOperationOfAnotherClaudeSession));
    }
    auto operations = co_await runtime::storage::operations(*database, app_session_id, options.runtime);
    if (!operations) co_return reconcile_failure(operations.error());
    // Points into operations, which must stay alive and unchanged while stored is used. The map is
    // keyed by message id, so finding an operation id takes a scan.
    const runtime::storage::ClaudeOperation* stored = nullptr;
    for (const auto& [message_id, operation] : *operations) {
        if (operation.operation_id == operation_id) {
            stored = &operation;
            break;
        }
    }
    if (!stored) co_return std::nullopt;

    // The host is stopped before the outcome is looked at, whatever it is.
    auto saved = co_await message_is_saved(app, cwd, *bound, stored->native_message_id, options);
    if (!saved) co_return reconcile_failure(saved.error());
    // An unsaved message is not a failure: nothing is written and the caller gets the empty
    // result.
    if (!*saved) co_return std::nullopt;

    const auto clock = co_await platform::async::current_clock();
    chat::contracts::ChatSendResult result;
    result.status = chat::contracts::ChatSendStatus::Sent;
    result.operation_id = operation_id;
    result.run_id = stored->run_id;
    result.thread_id = *bound;
    result.turn_id = stored->native_message_id;
    // This is the time of the reconciliation, not the time at which the message was sent or saved.
    result.completed_at = subagents::live::epoch_ms(*clock);

    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return reconcile_failure(settings.error());
    auto written = co_await chat::send::operation_persistence::persist_sent_operation_if_needed(
        std::move(*settings), app_session_id, operation_id, result, subagents::live::epoch_ms(*clock));
    // The result is returned only after it was persisted. This error is already text and needs no
    // conversion.
    if (!written) co_return std::unexpected(std::move(written).error());
    co_return std::optional(std::move(result));
}

} // namespace tovalo::agents::claude::history
