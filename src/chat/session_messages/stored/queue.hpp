// What an outbox change means for the messages that sessions sent each other:
// the queued state of every such message before a change, and the follow-up
// that brings the messages' delivery in line with the list after it. The
// follow-up is found in the application handle's shared state; until it is
// registered there, a placeholder does nothing and logs at debug level.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::session_messages::stored::queue {

using OutboxEntries = std::vector<outbox::model::records::WorkspaceChatOutboxEntry>;

struct QueuedSessionMessageState {
    std::string operation_id;
    bool queued = false;  // the entry's status is "queued"
    // Waiting for the user's approval: not approved, with a hold reason and
    // no handoff under way.
    bool held = false;

    bool operator==(const QueuedSessionMessageState&) const = default;
};

// One state for each entry that carries a message from another session, in
// list order.
std::vector<QueuedSessionMessageState> queue_states(const OutboxEntries& entries);

class SessionMessageQueueFollower {
public:
    virtual ~SessionMessageQueueFollower();

    // Never fails its caller: its own failures are logged.
    virtual platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::vector<QueuedSessionMessageState> states_before,
                                                     OutboxEntries entries_after,
                                                     bool decline_removed_messages) = 0;
};

// Through the registered follower, else the placeholder.
platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                         std::vector<QueuedSessionMessageState> states_before,
                                         OutboxEntries entries_after,
                                         bool decline_removed_messages);

} // namespace tovalo::chat::session_messages::stored::queue
