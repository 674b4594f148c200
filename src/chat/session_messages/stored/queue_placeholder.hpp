// Stands in for the session-message queue follow-up until it is built: the
// delivery of messages between sessions is left as it is.
#pragma once

#include "chat/session_messages/stored/queue.hpp"

namespace tovalo::chat::session_messages::stored::queue {

class PlaceholderSessionMessageQueueFollower final : public SessionMessageQueueFollower {
public:
    platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                             std::vector<QueuedSessionMessageState> states_before,
                                             OutboxEntries entries_after,
                                             bool decline_removed_messages) override;
};

} // namespace tovalo::chat::session_messages::stored::queue
