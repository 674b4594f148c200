/*
 * Settles the outbox operation named by a reported user message and ties that operation to the
 * message's item id. An item first yields its operation id, then the outbox is asked whether the
 * operation is still queued, and that answer steers the rest. A queued operation whose item has
 * completed is written to the ledger as sent and then taken out of the outbox, in that order. The
 * item id is recorded last, on a blocking thread, and for an operation no longer queued only if
 * the ledger or its memory fallback already gives it sent authority. Failures end in warnings, so
 * the caller gets no error to handle.
 */
#include "agents/codex/turns/lifecycle/live_event_handler/outbox_reconciliation.hpp"

#include "chat/contracts/runs.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/operation_ledger/status.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/send/operation_persistence.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::outbox_reconciliation {

using platform::async::Task;

namespace {

// Absent, non-text and blank values all give none, so callers need a single check. For example "
// op-7 " gives "op-7" and "   " gives none. The result is a string of its own and does not depend
// on the item staying alive.
std::optional<std::string> trimmed_text_member(const nlohmann::json& item, const char* key) {
    const auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    const auto trimmed = utils::text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

using Settings = std::shared_ptr<db_utils::SettingsRepository>;
using LedgerEntry = chat::contracts::ChatOperationLedgerEntry;

// Whether the ledger already says "sent" for the operation: the durable entry,
// unless the memory fallback is stronger; the fallback alone when nothing
// durable can be read.
bool observed_user_message_has_durable_sent_authority(const db_utils::SettingsRepository& repo,
                                                      const std::string& session_id, const std::string& operation_id) {
    namespace ledger = chat::operation_ledger;
    const auto key = ledger::memory::operation_ledger_key(session_id, operation_id);
    auto fallback = ledger::memory::operation_ledger_memory_fallback(key);
    std::optional<LedgerEntry> entry;
    auto durable = ledger::repository::load_durable_operation_ledger_entry(repo, session_id, operation_id);
    if (durable) {
        entry = std::move(*durable);
        // Both sources have an entry here, and the ledger's own rule decides whether the one in
        // memory outranks the one on disk.
        if (entry && fallback && ledger::repository::fallback_should_replace_persisted(*fallback, *entry)) entry = fallback;
        // The read succeeded but found no entry, which is not a failure; whatever memory holds is
        // used, possibly nothing.
        if (!entry) entry = fallback;
    } else if (fallback) {
        entry = fallback;
    } else {
        LOG_WARN(kOutboxReconciliationLogTarget,
                 "Could not read durable Codex operation '{}' while recording its exact user-message item in session "
                 "'{}': {}",
                 operation_id, session_id, durable.error());
    }
    // With no entry from either source the answer is false, and the caller then leaves the ledger
    // untouched.
    return entry && ledger::status::operation_has_sent_authority(entry->status);
}

} // namespace

Task<void> commit_outbox_user_message_operation(const ObservedUserMessageTurn& turn, const std::string& operation_id,
                                                std::int64_t item_time_ms) {
    chat::contracts::ChatSendResult result;
    result.status = chat::contracts::ChatSendStatus::Sent;
    result.operation_id = operation_id;
    result.run_id = turn.run_id;
    result.thread_id = turn.thread_id;
    result.turn_id = turn.turn_id;
    result.completed_at = item_time_ms;

    auto settings = db_utils::registered_settings(*turn.app);
    // Missing settings are turned into the same error type as a failed write, so one check below
    // covers both. The result is moved only on the branch that uses it.
    chat::send::operation_persistence::Written written =
        settings ? co_await chat::send::operation_persistence::persist_sent_operation_if_needed(
                       *settings, turn.session_id, operation_id, std::move(result), item_time_ms)
                 : std::unexpected(settings.error().to_string());
    if (!written) {
        LOG_WARN(kOutboxReconciliationLogTarget, "Failed to persist committed Codex outbox operation '{}' for session '{}': {}",
                 operation_id, turn.session_id, written.error());
        // Stopping here keeps the ledger write ahead of the removal. Were the entry removed after
        // a failed write, the operation would be neither queued nor recorded as sent.
        co_return;
    }
    auto removed = co_await chat::outbox::service::scope::remove_committed_operation_from_outbox_scope(
        turn.app, turn.session_id, operation_id);
    // The ledger already says sent at this point, so a failed removal undoes nothing; the entry
    // may just remain in the outbox.
    if (!removed) {
        LOG_WARN(kOutboxReconciliationLogTarget,
                 "Failed to remove committed Codex operation '{}' from the outbox for session '{}': {}", operation_id,
                 turn.session_id, removed.error().to_string());
    }
}

std::optional<std::string> user_message_operation_id(const nlohmann::json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto type = item.find("type");
    // The text check must come before get_ref, which throws when the value has another type.
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "userMessage") {
        return std::nullopt;
    }
    return trimmed_text_member(item, "clientId");
}

// An item with type "userMessage", clientId " op-1 " and id "item-9" gives ("op-1", "item-9").
// With a blank id it gives none, although user_message_operation_id would still return "op-1".
std::optional<std::pair<std::string, std::string>> user_message_item_identity(const nlohmann::json& item) {
    auto operation_id = user_message_operation_id(item);
    if (!operation_id) return std::nullopt;
    auto item_id = trimmed_text_member(item, "id");
    if (!item_id) return std::nullopt;
    return std::pair{std::move(*operation_id), std::move(*item_id)};
}

// The turn and the item are taken by value so that the coroutine frame owns them across its
// suspensions.
Task<void> reconcile_observed_user_message(ObservedUserMessageTurn turn, nlohmann::json item, bool completed,
                                           std::int64_t item_time_ms) {
    auto operation_id = user_message_operation_id(item);
    if (!operation_id) co_return;

    auto queued = co_await chat::outbox::service::scope::outbox_scope_contains_operation(turn.app, turn.session_id,
                                                                                         *operation_id);
    bool in_outbox = true;
    if (!queued) {
        // Committing a delivered message matters more than knowing whether it
        // was still queued: go on as if it were.
        LOG_WARN(kOutboxReconciliationLogTarget,
                 "Persisting observed Codex user message '{}' for session '{}' while outbox matching is unavailable: {}",
                 *operation_id, turn.session_id, queued.error().to_string());
    } else {
        in_outbox = *queued;
    }

    // An item that has not completed leaves the operation queued, yet its identity is still
    // recorded below. The flag keeps its value after the commit, so a just committed operation
    // counts as queued for the step that follows.
    if (in_outbox && completed) co_await commit_outbox_user_message_operation(turn, *operation_id, item_time_ms);

    auto settings = db_utils::registered_settings(*turn.app);
    if (!settings) {
        LOG_WARN(kOutboxReconciliationLogTarget,
                 "Failed to persist exact Codex user-message item identity for operation '{}' in session '{}': {}",
                 *operation_id, turn.session_id, settings.error().to_string());
        co_return;
    }
    auto item_id = trimmed_text_member(item, "id").value_or("");
    // The lambda owns copies of all it needs, because it runs on another thread. It returns the
    // error text, or none both when the write succeeded and when it was skipped.
    auto recorded = co_await platform::async::spawn_blocking(
        [repo = *settings, session_id = turn.session_id, operation_id = *operation_id, item_id = std::move(item_id),
         in_outbox]() -> std::optional<std::string> {
            // The ledger is read only when the operation was not in the outbox. Such an operation
            // without sent authority is skipped silently: with in_outbox false and no ledger
            // entry, nothing is written and no warning follows.
            if (!in_outbox && !observed_user_message_has_durable_sent_authority(*repo, session_id, operation_id)) {
                return std::nullopt;
            }
            auto persisted =
                chat::operation_ledger::repository::persist_user_message_item_identity(*repo, session_id, operation_id, item_id);
            if (!persisted) return std::move(persisted).error();
            return std::nullopt;
        });
    // A value here means failure, since the optional carries the error text.
    if (recorded) {
        LOG_WARN(kOutboxReconciliationLogTarget,
                 "Failed to persist exact Codex user-message item identity for operation '{}' in session '{}': {}",
                 *operation_id, turn.session_id, *recorded);
    }
}

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::outbox_reconciliation
