/*
 * Implements the follower interface without storing or publishing anything; it logs how many
 * earlier states it was given and finishes.
 */
#include "chat/session_messages/stored/queue_placeholder.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

namespace tovalo::chat::session_messages::stored::queue {

// While an instance is registered as the follower, the free follow_queue uses it and does not fall
// back to the stored one.
platform::async::Task<void> PlaceholderSessionMessageQueueFollower::follow_queue(
    std::shared_ptr<platform::shell::AppHandle> app, std::vector<QueuedSessionMessageState> states_before,
    OutboxEntries entries_after, bool decline_removed_messages) {
    (void)app;
    (void)entries_after;
    (void)decline_removed_messages;
    LOG_DEBUG("app::chat::session_messages::stored::queue",
              "The session message queue follow-up is not available yet; {} queued message states left as they are",
              states_before.size());
    co_return;
}

} // namespace tovalo::chat::session_messages::stored::queue
