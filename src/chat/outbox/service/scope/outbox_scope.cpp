/*
 * Applies outbox work to each session that shares a base id with the given one. Every operation
 * first builds the scope's list of session ids from the stored outboxes and then visits those
 * sessions one after another. Removal and requeueing hand the same list change to a separate write
 * per session, so the scope as a whole is not updated atomically. The wake-up runs detached from
 * its caller and starts a drain for each session.
 */
#include "chat/outbox/service/scope/outbox_scope.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/scope/entries.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/sessions/identifiers.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tovalo::chat::outbox::service::scope {

namespace {

namespace persistence = storage::persistence;
constexpr std::string_view kLogTarget = "tovalo::chat::outbox::service::scope";
using utils::sessions::base_session_id;

platform::async::Task<Result<std::vector<std::string>>> stored_outbox_session_ids(
    std::shared_ptr<db_utils::SettingsRepository> settings) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings)] { return settings->load_workspace_chat_outbox_session_ids(); });
}

// Built here, not in the coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
persistence::EntriesChange committed_operation_removal(std::string operation_id) {
    // The captured id is only read, so one change object can be applied to several sessions in
    // turn. The same holds for the requeue below.
    return [operation_id = std::move(operation_id)](persistence::Entries entries) {
        return remove_committed_operation_entries(std::move(entries), operation_id);
    };
}

persistence::EntriesChange uncommitted_steer_requeue(OperationIds operation_ids, std::int64_t now) {
    return [operation_ids = std::move(operation_ids), now](persistence::Entries entries) {
        return requeue_uncommitted_steer_entries(std::move(entries), operation_ids, now);
    };
}

} // namespace

platform::async::Task<Result<std::vector<std::string>>> outbox_scope_session_ids(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto settings = persistence::settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto stored = co_await stored_outbox_session_ids(std::move(*settings));
    if (!stored) co_return Err(std::move(stored).error());
    co_return outbox_scope_session_ids_from_candidates(session_id, std::move(*stored));
}

std::vector<std::string> outbox_scope_session_ids_from_candidates(std::string_view session_id,
                                                                  std::vector<std::string> candidates) {
    // `base` is a view, so the text behind `session_id` must stay alive for the whole call.
    const std::string_view base = base_session_id(session_id);
    std::vector<std::string> ids;
    for (auto& id : candidates) {
        if (base_session_id(id) == base) ids.push_back(std::move(id));
    }
    // The session and its base are added even when neither has a stored outbox, so the result is
    // never empty. For a session S with base B and the candidates S and X, where X has another
    // base, the list holds S, S and B before sorting, and B and S once each at the end.
    ids.emplace_back(session_id);
    if (base != session_id) ids.emplace_back(base);
    // `std::unique` drops only equal neighbours, so the ids must be sorted first.
    std::stable_sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

namespace {

platform::async::Task<void> wake_outbox_scope(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto ids = co_await outbox_scope_session_ids(app, session_id);
    if (!ids) {
        // The task is detached and has no caller to take an error, so the failure is logged and no
        // drain starts.
        LOG_WARN(kLogTarget, "Could not wake chat outbox scope for session '{}': {}", session_id,
                 ids.error().to_string());
        co_return;
    }
    for (auto& id : *ids) commands::spawn_outbox_drain(app, std::move(id));
}

} // namespace

void spawn_outbox_scope_drain(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    platform::async::spawn(wake_outbox_scope(std::move(app), std::move(session_id)));
}

platform::async::Task<Result<bool>> outbox_scope_contains_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::string session_id, std::string operation_id) {
    auto ids = co_await outbox_scope_session_ids(app, std::move(session_id));
    if (!ids) co_return Err(std::move(ids).error());
    for (auto& id : *ids) {
        // The search stops at the first hit. A read that fails before a hit ends it with the
        // error, because a false answer would claim that the remaining sessions had been checked.
        auto contains = co_await persistence::session_outbox_contains_operation(app, std::move(id), operation_id);
        if (!contains) co_return Err(std::move(contains).error());
        if (*contains) co_return true;
    }
    co_return false;
}

platform::async::Task<Result<void>> remove_committed_operation_from_outbox_scope(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string operation_id) {
    auto ids = co_await outbox_scope_session_ids(app, std::move(session_id));
    if (!ids) co_return Err(std::move(ids).error());
    const auto change = committed_operation_removal(std::move(operation_id));
    for (auto& id : *ids) {
        // An error ends the loop, with earlier sessions already written and later ones untouched.
        // Calling again is harmless for the finished ones, since their entries are gone and
        // nothing matches.
        auto removed = co_await persistence::mutate_session_entries_by(app, std::move(id), false, change);
        if (!removed) co_return Err(std::move(removed).error());
    }
    co_return Result<void>{};
}

platform::async::Task<Result<void>> requeue_uncommitted_steer_operations(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::vector<std::string> operation_ids) {
    // Without operations no entry could match, so the scope is not read and no session is written.
    if (operation_ids.empty()) co_return Result<void>{};
    OperationIds requeued(std::make_move_iterator(operation_ids.begin()), std::make_move_iterator(operation_ids.end()));
    // The time is taken once, so entries held by this call get the same `updated_at` in each
    // session.
    const auto change = uncommitted_steer_requeue(std::move(requeued), model::runtime::now_epoch_ms());
    auto ids = co_await outbox_scope_session_ids(app, std::move(session_id));
    if (!ids) co_return Err(std::move(ids).error());
    for (auto& id : *ids) {
        // As with the removal, a failure leaves the sessions before it changed. A repeated call
        // matches their entries again and gives them a newer `updated_at`.
        auto written = co_await persistence::mutate_session_entries_by(app, std::move(id), false, change);
        if (!written) co_return Err(std::move(written).error());
    }
    co_return Result<void>{};
}

} // namespace tovalo::chat::outbox::service::scope
