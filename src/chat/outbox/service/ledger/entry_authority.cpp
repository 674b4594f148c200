/*
 * Turns ledger verdicts into two sets: operations whose entries may leave the outbox and
 * operations whose entries must be held. A first pass asks the ledger about each distinct
 * operation and sorts the answers. A second looks at accepted operations and finds those whose run
 * is still active, and the last step takes these and the proven ones out of the held set.
 */
#include "chat/outbox/service/ledger/entry_authority.hpp"

#include "chat/outbox/service/ledger/live_owner.hpp"
#include "chat/outbox/service/ledger/operation_results.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::chat::outbox::service::ledger {

namespace {

// Takes the repository as a Result, so that a failure to open it becomes the verdict of each
// operation asked about instead of ending the pass.
platform::async::Task<Result<OperationLedgerAuthority>> entry_operation_verdict(
    Result<std::shared_ptr<db_utils::SettingsRepository>> settings, std::string session_id,
    std::string operation_id) {
    if (!settings) co_return Err(std::move(settings).error());
    auto verdict = co_await operation_ledger_authority_for_session_scope(std::move(*settings), std::move(session_id),
                                                                         std::move(operation_id));
    co_return verdict;
}

void file_verdict(InitialCommitAuthority& authority, const std::string& operation_id,
                  const std::string& session_id, const Result<OperationLedgerAuthority>& verdict) {
    if (!verdict) {
        LOG_WARN(kCommitAuthorityLogTarget,
                 "Holding chat outbox operation '{}' for session '{}' because sent authority could not be read: {}",
                 operation_id, session_id, verdict.error().to_string());
        authority.review.insert(operation_id);
        return;
    }
    switch (*verdict) {
    case OperationLedgerAuthority::SentProof:
        authority.sent.insert(operation_id);
        break;
    // Filed in both sets: held by default, and listed as accepted so that the live-run check can
    // lift the hold.
    case OperationLedgerAuthority::AcceptedInFlight:
        authority.accepted.insert(operation_id);
        authority.review.insert(operation_id);
        break;
    case OperationLedgerAuthority::AttemptWithoutProof:
        authority.review.insert(operation_id);
        break;
    // With no trace in the ledger the operation lands in no set, so its entry is neither removed
    // nor held.
    case OperationLedgerAuthority::Unrecorded:
        break;
    }
}

} // namespace

platform::async::Task<InitialCommitAuthority> collect_initial_commit_authority(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::vector<model::records::WorkspaceChatOutboxEntry> entries) {
    const auto settings = storage::persistence::settings_repository(*app);
    scope::OperationIds seen;
    InitialCommitAuthority authority;
    for (const auto& entry : entries) {
        // Trimming serves only the blank test; the id is compared and stored as written, so "a"
        // and "a " count as two operations.
        if (utils::text::trim(entry.operation_id).empty()) continue;
        if (!seen.insert(entry.operation_id).second) continue;
        const auto verdict = co_await entry_operation_verdict(settings, session_id, entry.operation_id);
        file_verdict(authority, entry.operation_id, session_id, verdict);
    }
    co_return authority;
}

platform::async::Task<scope::OperationIds> live_accepted_operation_ids(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, scope::OperationIds accepted) {
    scope::OperationIds live;
    if (accepted.empty()) co_return live;
    // Taken once, before the loop waits on the ledger, so a run that starts or ends during the
    // loop does not change the answer.
    const auto runs = runs::registry::list_active_chat_runs();
    for (const auto& operation_id : accepted) {
        auto result = co_await accepted_operation_result_for_session_scope(settings, session_id, operation_id);
        // A failed read and an absent result are treated alike: the operation is not live and
        // therefore stays held.
        if (!result || !*result) continue;
        if (accepted_result_has_live_owner_in_runs(session_id, **result, runs)) live.insert(operation_id);
    }
    co_return live;
}

platform::async::Task<EntryCommitAuthority> commit_authority_for_entries(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::vector<model::records::WorkspaceChatOutboxEntry> entries) {
    auto initial = co_await collect_initial_commit_authority(app, session_id, std::move(entries));
    scope::OperationIds live;
    // If the repository cannot be opened, the live set stays empty and no hold is lifted.
    if (auto settings = storage::persistence::settings_repository(*app)) {
        live = co_await live_accepted_operation_ids(std::move(*settings), session_id, std::move(initial.accepted));
    }
    EntryCommitAuthority authority;
    // With held {a, b, c}, sent {a} and live {b}, only c remains to be held. The sent set is moved
    // out after this loop because the loop still reads it.
    for (const auto& operation_id : initial.review) {
        if (initial.sent.contains(operation_id) || live.contains(operation_id)) continue;
        authority.review_operation_ids.insert(operation_id);
    }
    authority.sent_operation_ids = std::move(initial.sent);
    co_return authority;
}

} // namespace tovalo::chat::outbox::service::ledger
