/*
 * Compares the outbox list before and after a change and turns the differences among session
 * messages into delivery updates. queue_states reduces a list to its session messages, changes
 * pairs the two sides by operation id, and each resulting change is written to
 * chat_session_messages on the blocking pool before the sender's live row is republished. Changes
 * are handled one after another, and one that cannot be stored is logged without stopping the
 * rest. The free follow_queue only chooses which follower does this work.
 */
#include "chat/session_messages/stored/queue.hpp"

#include "chat/session_messages/stored/rows.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::session_messages::stored::queue {

using outbox::model::records::WorkspaceChatOutboxEntry;
using outbox::model::records::WorkspaceChatOutboxStatus;

std::vector<QueuedSessionMessageState> queue_states(const OutboxEntries& entries) {
    std::vector<QueuedSessionMessageState> states;
    for (const auto& entry : entries) {
        if (!entry.session_message) continue;
        // An unapproved entry with a hold reason counts as held until a handoff begins. From then
        // on `held` is false although the approval flag has not changed, and changes reports that
        // step as Sent.
        states.push_back(QueuedSessionMessageState{
            .operation_id = entry.operation_id,
            .queued = entry.status == WorkspaceChatOutboxStatus::Queued,
            .held = !entry.session_message->approved && entry.hold_reason.has_value() && !entry.handoff.has_value(),
        });
    }
    return states;
}

// The first pass reports only ids present on both sides, the second only ids gone from the later
// side, so no id gets a change from both passes.
std::vector<QueueChange> changes(const std::vector<QueuedSessionMessageState>& states_before,
                                 const std::vector<QueuedSessionMessageState>& states_after, bool removed_by_user) {
    using db_utils::SessionMessageDelivery;
    std::vector<QueueChange> out;
    for (const auto& now : states_after) {
        const auto before = std::ranges::find(states_before, now.operation_id, &QueuedSessionMessageState::operation_id);
        // A message that is new in the later list yields nothing, even if held. With A held and B
        // not held before, and A not held, B not held and C held after, the result is just (A,
        // Sent).
        if (before == states_before.end() || before->held == now.held) continue;
        out.emplace_back(now.operation_id, now.held ? SessionMessageDelivery::NeedsApproval : SessionMessageDelivery::Sent);
    }
    // The lists alone do not tell why an entry disappeared, so a missing message counts as
    // declined only when the caller says that the user removed it.
    if (!removed_by_user) return out;
    for (const auto& before : states_before) {
        if (!before.queued) continue;
        if (std::ranges::find(states_after, before.operation_id, &QueuedSessionMessageState::operation_id) !=
            states_after.end()) {
            continue;
        }
        out.emplace_back(before.operation_id, SessionMessageDelivery::Declined);
    }
    return out;
}

namespace {

// `stored` is set only when the update changed a row and that row could be read back; the follower
// republishes on that condition.
struct QueueDeliveryUpdate {
    bool changed = false;
    std::optional<db_utils::StoredSessionMessage> stored;
};

// Steps 1 to 4 of one change, on the blocking pool.
Result<QueueDeliveryUpdate> store_queue_delivery(platform::sql::Pool& pool, const QueueChange& change) {
    const auto delivery = db_utils::wire_name(change.second);
    // IS NOT also matches a row whose delivery is NULL, which `<>` would pass over. A row that
    // already has this delivery is not counted, so repeating a change gives 0 and ends without a
    // republish.
    auto updated = pool.execute("UPDATE chat_session_messages SET delivery = $2\n"
                                "             WHERE operation_id = $1 AND delivery IS NOT $2",
                                {change.first, delivery});
    if (!updated) return Err(std::move(updated).error());
    if (*updated == 0) return QueueDeliveryUpdate{};
    auto row = pool.query_optional("SELECT operation_id, recipient_session_id, sender_session_id, sender_thread_id,\n"
                                   "                    sender_call_id, delivery\n"
                                   "             FROM chat_session_messages WHERE operation_id = $1",
                                   {change.first});
    if (!row) return Err(std::move(row).error());
    // The update and this read are separate statements, so the row can be gone in between. That is
    // no error, but there is nothing left to republish.
    if (!*row) return QueueDeliveryUpdate{true, std::nullopt};
    auto stored = db_utils::stored_session_message(**row);
    if (!stored) return Err(std::move(stored).error());
    return QueueDeliveryUpdate{true, std::move(*stored)};
}

} // namespace

platform::async::Task<void> StoredSessionMessageQueueFollower::follow_queue(
    std::shared_ptr<platform::shell::AppHandle> app, std::vector<QueuedSessionMessageState> states_before,
    OutboxEntries entries_after, bool decline_removed_messages) {
    if (states_before.empty()) co_return;
    const auto found = changes(states_before, queue_states(entries_after), decline_removed_messages);
    if (found.empty()) co_return;
    auto settings = app->try_state<db_utils::SettingsRepository>();
    for (const auto& change : found) {
        // Checked inside the loop so that each change that could not be stored gets its own log
        // line with its operation id.
        if (!settings) {
            LOG_WARN(kQueueLogTarget, "Could not keep the delivery of session message '{}': {}", change.first,
                     AppError::internal_error("the settings repository is not registered yet").to_string());
            continue;
        }
        // The lambda owns its copies of the pool pointer and the change, so the blocking thread
        // does not depend on references into this coroutine.
        auto updated = co_await platform::async::spawn_blocking(
            [pool = settings->pool(), change] { return store_queue_delivery(*pool, change); });
        if (!updated) {
            LOG_WARN(kQueueLogTarget, "Could not keep the delivery of session message '{}': {}", change.first,
                     updated.error().to_string());
            continue;
        }
        if (!updated->stored) continue;
        co_await rows::republish_with(
            app, db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(settings->pool()),
            std::move(*updated->stored));
    }
}

SessionMessageQueueFollower::~SessionMessageQueueFollower() = default;

platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                         std::vector<QueuedSessionMessageState> states_before,
                                         OutboxEntries entries_after,
                                         bool decline_removed_messages) {
    // The local pointer keeps the follower alive while its coroutine is suspended, since that
    // coroutine works through `this`.
    std::shared_ptr<SessionMessageQueueFollower> follower = app->try_state<SessionMessageQueueFollower>();
    if (!follower) follower = std::make_shared<StoredSessionMessageQueueFollower>();
    co_await follower->follow_queue(std::move(app), std::move(states_before), std::move(entries_after),
                                    decline_removed_messages);
}

} // namespace tovalo::chat::session_messages::stored::queue
