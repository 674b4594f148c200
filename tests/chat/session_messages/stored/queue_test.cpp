// The queued states of messages between sessions, taken before every change
// of an outbox, and the changes of delivery they mean.
#include "chat/session_messages/stored/queue.hpp"

#include "chat/outbox/entry_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tovalo::chat::session_messages::stored::queue {
namespace {

using namespace std::chrono_literals;
using outbox::model::records::WorkspaceChatOutboxEntry;
using outbox::model::records::WorkspaceChatOutboxHandoff;
using outbox::model::records::WorkspaceChatOutboxStatus;

// The base case for the state table: an entry with a message origin and a hold reason, so without
// any edit it counts as queued and held. The operation id follows from the queue id, so "q-msg" is
// expected back as "op-q-msg".
WorkspaceChatOutboxEntry message_entry(std::string queue_id) {
    auto entry = outbox::testing::queued_entry(std::move(queue_id));
    entry.session_message = outbox::testing::sample_origin();
    entry.hold_reason = "Approve the message first.";
    return entry;
}

// The two flags are independent. An approved origin, a missing hold reason or a started handoff
// each clears the hold while the entry stays queued; the Sending status ends the queued state but
// leaves the hold flag set.
TEST(SessionMessageQueueStates, OneStatePerMessageEntryInListOrder) {
    struct Case {
        const char* name;
        std::function<void(WorkspaceChatOutboxEntry&)> edit;
        bool queued;
        bool held;
    } cases[] = {
        {"waiting for approval", [](auto&) {}, true, true},
        {"approved", [](auto& e) { e.session_message->approved = true; }, true, false},
        {"no hold reason", [](auto& e) { e.hold_reason.reset(); }, true, false},
        {"handoff under way", [](auto& e) { e.handoff = WorkspaceChatOutboxHandoff{}; }, true, false},
        {"sending", [](auto& e) { e.status = WorkspaceChatOutboxStatus::Sending; }, false, true},
    };
    for (const auto& c : cases) {
        auto entry = message_entry("q-msg");
        c.edit(entry);
        // The plain entry comes first and has no session message, so it must yield no state at
        // all.
        const std::vector<WorkspaceChatOutboxEntry> entries{outbox::testing::queued_entry("q-plain"), entry};
        EXPECT_EQ(queue_states(entries), (std::vector<QueuedSessionMessageState>{{"op-q-msg", c.queued, c.held}}))
            << c.name;
    }

    // The ids run b, x, a so that sorting would show: the plain x drops out and op-b must still
    // come before op-a.
    const std::vector<WorkspaceChatOutboxEntry> two{message_entry("b"), outbox::testing::queued_entry("x"),
                                                    message_entry("a")};
    const auto states = queue_states(two);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].operation_id, "op-b");
    EXPECT_EQ(states[1].operation_id, "op-a");
    EXPECT_TRUE(queue_states({}).empty());
}

// States are paired by operation id. A hold going from true to false means Sent, false to true
// means NeedsApproval. A message missing afterwards means Declined only if it was still queued
// before and the caller says the user removed it.
TEST(SessionMessageQueueChanges, HoldsLiftedOrAddedAndMessagesTheUserRemoved) {
    using D = db_utils::SessionMessageDelivery;
    using States = std::vector<QueuedSessionMessageState>;
    // Hold changes come before removals, whatever the order of the first list: with op-1 gone and
    // op-2 released, the result is op-2 Sent, then op-1 Declined. In the "unchanged" case only the
    // queued flag drops, which reports nothing.
    struct Case {
        const char* name;
        States before;
        States after;
        bool removed_by_user;
        std::vector<QueueChange> expected;
    } cases[] = {
        {"hold lifted", {{"op-1", true, true}}, {{"op-1", true, false}}, false, {{"op-1", D::Sent}}},
        {"hold added", {{"op-1", true, false}}, {{"op-1", true, true}}, false, {{"op-1", D::NeedsApproval}}},
        {"unchanged", {{"op-1", true, true}}, {{"op-1", false, true}}, true, {}},
        {"removed by the user", {{"op-1", true, true}, {"op-2", true, false}}, {}, true,
         {{"op-1", D::Declined}, {"op-2", D::Declined}}},
        {"removed, reported without the flag", {{"op-1", true, true}}, {}, false, {}},
        {"left while sending", {{"op-1", false, false}}, {}, true, {}},
        {"new in the queue", {{"op-1", true, true}}, {{"op-1", true, true}, {"op-2", true, false}}, true, {}},
        {"both parts in order", {{"op-1", true, false}, {"op-2", true, true}}, {{"op-2", true, false}}, true,
         {{"op-2", D::Sent}, {"op-1", D::Declined}}},
    };
    for (const auto& c : cases) EXPECT_EQ(changes(c.before, c.after, c.removed_by_user), c.expected) << c.name;
}

} // namespace
} // namespace tovalo::chat::session_messages::stored::queue
