#include "chat/session_messages/stored/queue.hpp"

#include "chat/session_messages/stored/queue_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::session_messages::stored::queue {

using outbox::model::records::WorkspaceChatOutboxEntry;
using outbox::model::records::WorkspaceChatOutboxStatus;

std::vector<QueuedSessionMessageState> queue_states(const OutboxEntries& entries) {
    std::vector<QueuedSessionMessageState> states;
    for (const auto& entry : entries) {
        if (!entry.session_message) continue;
        states.push_back(QueuedSessionMessageState{
            .operation_id = entry.operation_id,
            .queued = entry.status == WorkspaceChatOutboxStatus::Queued,
            .held = !entry.session_message->approved && entry.hold_reason.has_value() && !entry.handoff.has_value(),
        });
    }
    return states;
}

SessionMessageQueueFollower::~SessionMessageQueueFollower() = default;

platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                         std::vector<QueuedSessionMessageState> states_before,
                                         OutboxEntries entries_after,
                                         bool decline_removed_messages) {
    std::shared_ptr<SessionMessageQueueFollower> follower = app->try_state<SessionMessageQueueFollower>();
    if (!follower) follower = std::make_shared<PlaceholderSessionMessageQueueFollower>();
    co_await follower->follow_queue(std::move(app), std::move(states_before), std::move(entries_after),
                                    decline_removed_messages);
}

} // namespace tovalo::chat::session_messages::stored::queue
