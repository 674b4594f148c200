/*
 * Carries out the rollback an entry asks for before it is sent, and tells the sender whether to
 * use a fresh thread. The turn to revert is stored in the entry first, then reverted, and only
 * then is the marker cleared; this order lets a later attempt recognise work already done. A
 * thread that turns out to be missing leads to clearing its link instead. Reverts whose clean-up
 * failed are kept in a registry shared by the whole process, which is consulted before the agent
 * is asked for anything.
 */
#include "chat/outbox/service/rollback/rollback.hpp"

#include "agents/dispatch/send/rollback.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/rollback/markers.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace tovalo::chat::outbox::service::rollback {

namespace {

using model::records::WorkspaceChatOutboxEntry;
using storage::persistence::Entries;

// A revert whose marker clean-up failed leaves the stored entry asking for a
// rollback while the thread already lost its latest turn; another revert would
// lose an earlier turn. Such reverts are remembered here, by session, queue id
// and operation id, until a later attempt's clean-up succeeds.
using RevertKey = std::tuple<std::string, std::string, std::string>;

// `turns` maps the key to the reverted turn id and is touched only with `mutex` held. It lives in
// memory, so after a restart only the turn id stored in the entry guards against a second revert.
struct RevertedTurns {
    std::mutex mutex;
    std::map<RevertKey, std::string> turns;
};

RevertedTurns& reverted_turns() {
    static RevertedTurns registry;
    return registry;
}

// The operation id is part of the key, so an entry with the same queue id but another operation is
// not mistaken for one already reverted.
RevertKey revert_key(const std::string& session_id, const WorkspaceChatOutboxEntry& entry) {
    return {session_id, entry.queue_id, entry.operation_id};
}

// Returns a copy, because a reference into the map could be invalidated by another thread once the
// lock is released.
std::optional<std::string> remembered_revert(const RevertKey& key) {
    auto& registry = reverted_turns();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.turns.find(key);
    if (found == registry.turns.end()) return std::nullopt;
    return found->second;
}

void remember_revert(RevertKey key, std::string turn_id) {
    auto& registry = reverted_turns();
    std::lock_guard lock(registry.mutex);
    // A clean-up that fails again replaces the value under the same key, so repeated failures do
    // not raise the count.
    registry.turns.insert_or_assign(std::move(key), std::move(turn_id));
}

void forget_revert(const RevertKey& key) {
    auto& registry = reverted_turns();
    std::lock_guard lock(registry.mutex);
    // Erasing a missing key does nothing, which is the usual case when the first clean-up
    // succeeds.
    registry.turns.erase(key);
}

// Needed because a list change succeeds even when it matched no entry, so success alone does not
// show that the message still exists.
bool holds_queue_id(const Entries& entries, const std::string& queue_id) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const WorkspaceChatOutboxEntry& entry) { return entry.queue_id == queue_id; });
}

// Only a mutation error keeps the revert remembered: an entry that is gone
// will not ask for a rollback again.
platform::async::Task<RollbackBeforeSend> clear_marker_after_revert(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    WorkspaceChatOutboxEntry entry, RevertKey key,
                                                                    std::string reverted_turn) {
    const auto queue_id = entry.queue_id;
    auto cleared = co_await storage::persistence::mutate_session_entries_by(
        std::move(app), entry.session_id, false, [queue_id](Entries entries) {
            return clear_rollback_marker_after_success(std::move(entries), queue_id, model::runtime::now_epoch_ms());
        });
    if (!cleared) {
        // The error stops this send. The next attempt for the same key finds the turn here and
        // repeats only the clean-up, not the revert.
        remember_revert(std::move(key), std::move(reverted_turn));
        co_return std::unexpected(cleared.error().to_string());
    }
    // Comes before the check for the entry: the write succeeded, so the revert needs no
    // remembering even if the message has disappeared.
    forget_revert(key);
    if (!holds_queue_id(*cleared, queue_id)) {
        co_return std::unexpected(
            fmt::format("Rolled back agent thread, but queued message '{}' disappeared before send.", queue_id));
    }
    // False means the thread still exists and the entry can be sent on it.
    co_return false;
}

std::string stale_link_failure(const std::string& session_id, const std::string& thread_label,
                               const std::string& cause) {
    return fmt::format("Latest-message edit for session '{}' could not clear stale agent thread '{}' after rollback "
                       "reported it missing: {}",
                       session_id, thread_label, cause);
}

platform::async::Task<RollbackBeforeSend> clear_stale_thread(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::shared_ptr<db_utils::SettingsRepository> settings,
                                                             std::string session_id, WorkspaceChatOutboxEntry entry) {
    const auto thread_label = entry.thread_id.value_or("<none>");
    // The link is deleted before the entry is changed, and a failure here leaves the entry
    // untouched. The result must stay in this local variable until the coroutine ends, because it
    // holds the lock during the write below.
    auto history_lock = co_await agents::dispatch::send::clear_missing_thread_link(std::move(settings), session_id);
    if (!history_lock) {
        co_return std::unexpected(stale_link_failure(session_id, thread_label, history_lock.error().to_string()));
    }
    const auto queue_id = entry.queue_id;
    // Still under the history source lock: no source change of the session
    // comes between the deleted link and the entry losing its thread.
    auto cleared = co_await storage::persistence::mutate_session_entries_by(
        std::move(app), session_id, false, [queue_id](Entries entries) {
            return clear_stale_thread_link_for_fresh_retry(std::move(entries), queue_id,
                                                           model::runtime::now_epoch_ms());
        });
    if (!cleared) co_return std::unexpected(stale_link_failure(session_id, thread_label, cleared.error().to_string()));
    LOG_WARN(kRollbackLogTarget,
             "Latest-message edit for session '{}' found missing agent thread '{}'; cleared stale mapping and will "
             "send as a fresh thread.",
             session_id, thread_label);
    // The link is already gone at this point, but without the queued entry there is nothing to
    // send, so the rollback reports a failure.
    if (!holds_queue_id(*cleared, queue_id)) {
        co_return std::unexpected(stale_link_failure(
            session_id, thread_label,
            fmt::format("Queued message '{}' disappeared while clearing stale agent thread mapping.", queue_id)));
    }
    co_return true;
}

// Stores the turn the entry's rollback reverts; an entry that is gone or no
// longer asks for a rollback fails the rollback.
platform::async::Task<std::expected<void, std::string>> record_target(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      const WorkspaceChatOutboxEntry& entry,
                                                                      std::string turn_id) {
    // `entry` is a reference into the caller's coroutine frame, which stays alive while it awaits
    // this task. The change gets its own copies of the queue id and the turn id.
    const auto queue_id = entry.queue_id;
    auto recorded = co_await storage::persistence::mutate_session_entries_by(
        std::move(app), entry.session_id, false, [queue_id, turn_id](Entries entries) {
            return record_rollback_target(std::move(entries), queue_id, turn_id, model::runtime::now_epoch_ms());
        });
    if (!recorded) co_return std::unexpected(recorded.error().to_string());
    // The write also succeeds when `record_rollback_target` skipped the entry, so the returned
    // list is searched for the turn id that should now be there.
    const bool kept = std::any_of(recorded->begin(), recorded->end(), [&](const WorkspaceChatOutboxEntry& stored) {
        return stored.queue_id == queue_id && stored.rollback_turn_id == turn_id;
    });
    if (!kept) {
        co_return std::unexpected(
            fmt::format("Queued message '{}' changed before its agent thread could be rolled back.", queue_id));
    }
    co_return std::expected<void, std::string>{};
}

} // namespace

platform::async::Task<RollbackBeforeSend> rollback_entry_before_send_if_needed(
    WorkspaceChatOutboxEntry entry, std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    // Entries without the marker leave here before any storage or agent call.
    if (!entry.rollback_before_send) co_return false;
    // Built while `entry` is still whole, since later calls move it away.
    auto key = revert_key(session_id, entry);
    if (auto reverted = remembered_revert(key)) {
        // The thread was reverted already; only the clean-up is left to do.
        auto retried = co_await clear_marker_after_revert(std::move(app), std::move(entry), std::move(key),
                                                          std::move(*reverted));
        co_return retried;
    }
    auto settings = storage::persistence::settings_repository(*app);
    if (!settings) co_return std::unexpected(settings.error().to_string());
    // A target stored by an earlier attempt may have been reverted already
    // (a crash came before the marker's clean-up): only a turn that is still
    // the thread's latest is reverted, never the one before it.
    const bool retry = entry.rollback_turn_id.has_value();
    // Suppose the first attempt stores turn 7 and reverts it, and the process stops before the
    // clean-up. The next attempt finds 7 in the entry, skips this block and asks for 7 again with
    // `retry` true. Looking up the latest turn anew would give 6 and revert a turn that should
    // stay.
    if (!retry) {
        // The target is stored before the revert is asked for.
        auto latest = co_await agents::dispatch::send::latest_turn_to_roll_back(app, *settings, session_id,
                                                                                entry.thread_id);
        if (!latest) co_return std::unexpected(std::move(latest).error());
        // Success without a turn means there is no thread to roll back, so the stale link is
        // cleared and nothing is recorded.
        if (!*latest) {
            auto fresh = co_await clear_stale_thread(std::move(app), std::move(*settings), std::move(session_id),
                                                     std::move(entry));
            co_return fresh;
        }
        auto recorded = co_await record_target(app, entry, **latest);
        if (!recorded) co_return std::unexpected(std::move(recorded).error());
        // Brings the local copy in line with the stored entry; the revert below reads its target
        // from here.
        entry.rollback_turn_id = std::move(**latest);
    }
    auto reverted = co_await agents::dispatch::send::roll_back_turn(app, *settings, session_id, entry.thread_id,
                                                                    *entry.rollback_turn_id, retry);
    if (!reverted) co_return std::unexpected(std::move(reverted).error());
    // The result has three levels: an error, an empty value for a missing thread, and a flag that
    // tells whether this call reverted the turn.
    if (!*reverted) {
        auto fresh = co_await clear_stale_thread(std::move(app), std::move(*settings), std::move(session_id),
                                                 std::move(entry));
        co_return fresh;
    }
    // False changes only the log. The turn is gone either way, so the marker still has to be
    // cleared.
    if (!**reverted) {
        LOG_INFO(kRollbackLogTarget,
                 "Latest-message edit for session '{}' finds turn '{}' no longer the thread's latest; it was reverted "
                 "already",
                 session_id, *entry.rollback_turn_id);
    }
    // Copied first, because `entry` is moved in the call below and the order in which arguments
    // are evaluated is not fixed.
    auto turn = *entry.rollback_turn_id;
    auto cleaned = co_await clear_marker_after_revert(std::move(app), std::move(entry), std::move(key), std::move(turn));
    co_return cleaned;
}

std::size_t reverted_turns_awaiting_cleanup() {
    auto& registry = reverted_turns();
    std::lock_guard lock(registry.mutex);
    return registry.turns.size();
}

} // namespace tovalo::chat::outbox::service::rollback
