// The queued states of messages between sessions, taken before every change
// of an outbox; and the follow-up seam until the real follow-up exists.
#include "chat/session_messages/stored/queue.hpp"

#include "chat/outbox/entry_fixtures.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tovalo::chat::session_messages::stored::queue {
namespace {

using namespace std::chrono_literals;
using outbox::model::records::WorkspaceChatOutboxEntry;
using outbox::model::records::WorkspaceChatOutboxHandoff;
using outbox::model::records::WorkspaceChatOutboxStatus;

WorkspaceChatOutboxEntry message_entry(std::string queue_id) {
    auto entry = outbox::testing::queued_entry(std::move(queue_id));
    entry.session_message = outbox::testing::sample_origin();
    entry.hold_reason = "Approve the message first.";
    return entry;
}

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
        const std::vector<WorkspaceChatOutboxEntry> entries{outbox::testing::queued_entry("q-plain"), entry};
        EXPECT_EQ(queue_states(entries), (std::vector<QueuedSessionMessageState>{{"op-q-msg", c.queued, c.held}}))
            << c.name;
    }

    const std::vector<WorkspaceChatOutboxEntry> two{message_entry("b"), outbox::testing::queued_entry("x"),
                                                    message_entry("a")};
    const auto states = queue_states(two);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].operation_id, "op-b");
    EXPECT_EQ(states[1].operation_id, "op-a");
    EXPECT_TRUE(queue_states({}).empty());
}

TEST(SessionMessageQueueFollowUp, PlaceholderDoesNothingAndLogsAtDebug) {
    tovalo::testing::TempDir dir;
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    platform::log::set_filter("debug");
    platform::log::capture_start();
    platform::async::Runtime rt{platform::async::Runtime::Options{1, 1, nullptr}};
    auto done = platform::async::block_on(rt, follow_queue(app, {{"op-1", true, true}}, {}, true), 5s);
    ASSERT_TRUE(done);
    const auto logged = platform::log::capture_take();
    platform::log::set_filter(platform::log::kDefaultFilter);
    EXPECT_NE(logged.find("DEBUG app::chat::session_messages::stored::queue: The session message queue follow-up is "
                          "not available yet"),
              std::string::npos)
        << logged;
    EXPECT_TRUE(app->emitted().empty());
}

} // namespace
} // namespace tovalo::chat::session_messages::stored::queue
