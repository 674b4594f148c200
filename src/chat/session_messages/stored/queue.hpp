// What an outbox change means for the messages that sessions sent each other:
// the queued state of every such message before a change, and the follow-up
// that brings the messages' stored delivery, and the sender's live row of each,
// in line with the list after it. The program registers the follow-up in the
// application handle's shared state at start-up.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

inline constexpr std::string_view kQueueLogTarget = "app::chat::session_messages::stored::queue";

// One delivery to store: (operation id, delivery).
using QueueChange = std::pair<std::string, db_utils::SessionMessageDelivery>;

// A message whose approval hold came or went; with `removed_by_user`, also a
// message that left the queue while still queued (never one that was sending).
std::vector<QueueChange> changes(const std::vector<QueuedSessionMessageState>& states_before,
                                 const std::vector<QueuedSessionMessageState>& states_after, bool removed_by_user);

class SessionMessageQueueFollower {
public:
    virtual ~SessionMessageQueueFollower();

    // Never fails its caller: its own failures are logged.
    virtual platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::vector<QueuedSessionMessageState> states_before,
                                                     OutboxEntries entries_after,
                                                     bool decline_removed_messages) = 0;
};

// Stores each change ("UPDATE ... WHERE delivery IS NOT" the new one) and
// republishes the sender's live row of every message whose row changed;
// without previous states it touches nothing.
class StoredSessionMessageQueueFollower final : public SessionMessageQueueFollower {
public:
    platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                             std::vector<QueuedSessionMessageState> states_before,
                                             OutboxEntries entries_after, bool decline_removed_messages) override;
};

// Through the registered follower, else the stored one.
platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                         std::vector<QueuedSessionMessageState> states_before,
                                         OutboxEntries entries_after,
                                         bool decline_removed_messages);

} // namespace tovalo::chat::session_messages::stored::queue
