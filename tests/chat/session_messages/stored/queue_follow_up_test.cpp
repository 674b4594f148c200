// The queue follow-up on real tables: the stored delivery of each changed
// message, the sender's live row shown again through one "blocks" event, the
// lookups of message anchors, and the outbox's own read-modify-write
// reaching it.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/presentation/messages/session_message_rows.hpp"
#include "chat/runs/live_stream_fixture.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/session_messages/stored/lookups.hpp"
#include "chat/session_messages/stored/queue.hpp"
#include "chat/session_messages/stored/rows.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/log/log.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tovalo::chat::session_messages::stored::queue {
namespace {

namespace blocks = presentation::models::timeline_blocks;
namespace messages = presentation::messages;
using db_utils::SessionMessageDelivery;
using db_utils::StoredSessionMessage;
using nlohmann::json;
using outbox::model::records::WorkspaceChatOutboxEntry;
using Repository = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;

// Sets up a sender whose live timeline shows a sent message and a recipient whose queue holds it.
// Tests pass the queue before and after a change to the follow-up, then check the stored delivery,
// the sender's overlay, the relayed events and the log.
class QueueFollowUpTest : public tovalo::testing::LiveStreamTest {
protected:
    void SetUp() override {
        LiveStreamTest::SetUp();
        insert_session_row(sender);
        insert_session_row(recipient);
        shell_->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        relay = link();
        // The relay link declares interest in the sender's session only, since that is where the
        // changed row is shown.
        relay->grant_interest(sender);
        // Log capture starts last in the setup and is taken back first in TearDown, so it covers
        // just the test itself.
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        LiveStreamTest::TearDown();
    }

    // Draining instead of ending the capture lets one test read the warnings of several steps one
    // after another.
    static std::string take_log() {
        auto log = platform::log::capture_drain();
        return log;
    }

    // A null thread stands for the sender's main thread. The default operation "op-msg" is also
    // the one held_entry uses, which is how the follow-up's entry and this row belong together.
    void insert_message(std::string_view delivery, const platform::sql::Value& thread = nullptr,
                        std::string_view call = "call-1", std::string_view operation = "op-msg") {
        exec("INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, sender_call_id, "
             "chain_id, hop, created_at, sender_thread_id, delivery) VALUES ($1, $2, $3, $4, 'c', 1, 1, $5, $6)",
             {operation, recipient, sender, call, thread, delivery});
    }
    // Needs an existing row, because the query result is dereferenced without a check.
    std::string stored_delivery(std::string_view operation = "op-msg") {
        return *pool_->query_one("SELECT delivery FROM chat_session_messages WHERE operation_id = $1", {operation})
                    ->text("delivery");
    }

    // The sender's live row of the message sent from `call`, as the tool result shows it.
    blocks::ChatTimelineBlock sent_row(std::string call) {
        // The row is live, and its tool call id is what ties it to the stored message. Both the
        // message's delivery and the display signal start as "Needs approval", so an update that
        // changed only one of them would be noticed.
        blocks::ChatTimelineActivityBlock row;
        row.id = "row-sent";
        row.origin = blocks::ChatTimelineBlockOrigin::Live;
        row.run_id = "run-s";
        row.timestamp = 100;
        row.source_order = contracts::TimelineSourceOrder::live(1);
        row.activity.title = "Message";
        row.activity.tool_call_id = std::move(call);
        messages::ChatPresentationMessage message;
        message.direction = contracts::ChatMessageDirection::Sent;
        message.from = "Planner";
        message.to = "Recipient";
        message.peer = {messages::ChatPresentationMessagePeerKind::Session, runtime::ChatAgent::Codex};
        message.delivery = messages::ChatPresentationMessageDelivery::NeedsApproval;
        row.activity.message = message;
        row.activity.display.signal = "Needs approval";
        return blocks::ChatTimelineBlock{row};
    }
    // `target` is the sender's session id for the main thread, or a thread id otherwise. The
    // replace passes on the revision just loaded, because it succeeds only if nobody has written
    // the overlay in between.
    void store_sender_overlay(const std::string& target, std::vector<blocks::ChatTimelineBlock> rows) {
        auto prepared = runs::live_timeline::overlay::recording::persistence::prepare_live_overlay_incoming(
            rows, "thread-1", false, std::nullopt);
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        Repository repository(pool_);
        auto loaded = repository.load(sender, target);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(repository.replace(sender, target, loaded->revision, std::move(*prepared)));
    }
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot overlay(const std::string& target) {
        return *Repository(pool_).load(sender, target);
    }
    // The row as the stored facts show it.
    json expected_row(std::string call, SessionMessageDelivery delivery, std::optional<std::string> thread) {
        // Applies the given delivery to a fresh copy of the row. Tests compare the whole wire
        // value with it and check the visible words separately.
        rows::Rows typed{sent_row(call)};
        rows::apply(typed, {StoredSessionMessage{"op-msg", recipient, sender, call, std::move(thread), delivery}}, {});
        return blocks::to_json_value(typed[0]);
    }

    // An entry that waits for approval: it has a hold reason and its origin is not approved. Tests
    // derive the approved or sending variants from it.
    WorkspaceChatOutboxEntry held_entry() const {
        auto entry = outbox::testing::queued_entry("q-msg", "op-msg");
        entry.session_id = recipient;
        entry.session_message = outbox::testing::sample_origin();
        entry.hold_reason = "Waiting for your approval.";
        entry.selection_snapshot = runtime::SessionChatSettingsPair{"gpt-5", "high"};
        entry.message_preview = "Hello";
        return entry;
    }
    // Runs the follow-up to its end before returning, so that checks can follow directly.
    void follow(std::vector<QueuedSessionMessageState> before, std::vector<WorkspaceChatOutboxEntry> after,
                bool removed_by_user) {
        tovalo::testing::run(*rt_, follow_queue(shell_, std::move(before), std::move(after), removed_by_user));
    }
    std::vector<json> relayed() const {
        std::vector<json> out;
        for (const auto& admitted : relay->admitted()) out.push_back(admitted.payload);
        return out;
    }

    std::shared_ptr<tovalo::testing::RecordingDeviceLink> relay;
    const std::string sender = "s-sender-" + utils::ids::new_v4_uuid();
    const std::string recipient = "s-recipient-" + utils::ids::new_v4_uuid();
};

// The table is dropped so that any access to it would fail and leave a warning. With no earlier
// states there is nothing to compare, even though one new entry is approved and the removal flag
// is set.
TEST_F(QueueFollowUpTest, NoPreviousStatesMeansNoDatabaseAccess) {
    exec("DROP TABLE chat_session_messages");
    auto approved = held_entry();
    approved.session_message->approved = true;
    follow({}, {held_entry(), approved}, true);
    const auto log = take_log();
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_TRUE(relayed().empty());
}

TEST_F(QueueFollowUpTest, ALiftedHoldIsStoredAsSentAndTheSendersRowShowsIt) {
    insert_message("needs-approval");
    store_sender_overlay(sender, {sent_row("call-1")});
    // Kept to show that the overlay was really written again and not merely read.
    const auto before = overlay(sender).revision;
    auto approved = held_entry();
    approved.session_message->approved = true;

    // The same message is held before and approved after, and this difference is what turns the
    // stored delivery into "sent".
    follow(queue_states({held_entry()}), {approved}, false);

    EXPECT_EQ(stored_delivery(), "sent");
    const auto edited = overlay(sender);
    EXPECT_GT(edited.revision, before);
    ASSERT_EQ(edited.blocks.size(), 1u);
    EXPECT_EQ(edited.blocks[0].wire, expected_row("call-1", SessionMessageDelivery::Sent, std::nullopt));
    EXPECT_EQ(edited.blocks[0].wire["activity"]["display"]["signal"], "Sent");
    EXPECT_TRUE(edited.blocks[0].wire["activity"]["message"].contains("link")) << "linked to the recipient";
    const auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["event"], "blocks");
    EXPECT_EQ(payloads[0]["appSessionId"], sender);
    // A message from the main thread is announced with a null thread, although its overlay is
    // stored under the session id.
    EXPECT_EQ(payloads[0]["threadId"], nullptr);
    // The event carries the complete overlay as it was stored after the edit, so viewers and
    // database show the same revision.
    EXPECT_EQ(payloads[0]["liveOverlay"], db_utils::live_timeline_overlay_repository::into_value(
                                              db_utils::live_timeline_overlay_repository::into_wire_snapshot(edited)));
}

TEST_F(QueueFollowUpTest, ARemovalDeclinesOnlyWhenTheUserRemovedTheMessage) {
    insert_message("needs-approval", "thread-s");
    // This message was sent from a thread, so its overlay lies under the thread id and not under
    // the session.
    store_sender_overlay("thread-s", {sent_row("call-1")});

    // An entry can leave the queue for other reasons than the user's decision. Without the flag
    // the delivery stays as it was and nothing is published.
    follow(queue_states({held_entry()}), {}, false);
    EXPECT_EQ(stored_delivery(), "needs-approval") << "a removal reported without the flag changes nothing";
    EXPECT_TRUE(relayed().empty());

    // The same removal with the flag set counts as the user declining. The sender then sees "Not
    // sent" and a failed activity.
    follow(queue_states({held_entry()}), {}, true);
    EXPECT_EQ(stored_delivery(), "declined");
    const auto edited = overlay("thread-s");
    EXPECT_EQ(edited.blocks.at(0).wire, expected_row("call-1", SessionMessageDelivery::Declined, "thread-s"));
    EXPECT_EQ(edited.blocks.at(0).wire["activity"]["display"]["signal"], "Not sent");
    EXPECT_EQ(edited.blocks.at(0).wire["activity"]["status"], "failed");
    const auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["threadId"], "thread-s");
}

TEST_F(QueueFollowUpTest, AnEntryThatLeftWhileSendingIsNeverDeclined) {
    insert_message("sent");
    auto sending = held_entry();
    // Sending had already begun, so even a removal by the user cannot turn the message into a
    // declined one.
    sending.status = outbox::model::records::WorkspaceChatOutboxStatus::Sending;
    follow(queue_states({sending}), {}, true);
    EXPECT_EQ(stored_delivery(), "sent");
}

TEST_F(QueueFollowUpTest, AnAlreadyStoredDeliveryUpdatesEditsAndEmitsNothing) {
    insert_message("sent");
    // The overlay still shows "Needs approval" while the table already says "sent". The follow-up
    // acts on a change of the stored delivery, and as there is none, it leaves this row alone.
    store_sender_overlay(sender, {sent_row("call-1")});
    const auto before = overlay(sender);
    auto approved = held_entry();
    approved.session_message->approved = true;
    follow(queue_states({held_entry()}), {approved}, false);
    // Compares the whole snapshot, including the revision, so even a rewrite with equal content
    // would fail.
    EXPECT_EQ(overlay(sender), before);
    EXPECT_TRUE(relayed().empty());
}

TEST_F(QueueFollowUpTest, AnOverlayChangedConcurrentlyIsEditedAgainUntilTheReplaceLands) {
    store_sender_overlay(sender, {sent_row("call-1")});
    Repository racing(pool_);
    std::atomic<int> replaces{0};
    // The hook runs before every replace made through `racing`. The counter returns 0 and 1 for
    // the first two, where another writer gets in first, and 2 for the third, which is left
    // undisturbed.
    racing.set_before_replace_for_testing([&](std::string_view session, std::string_view target) {
        // Another writer wins the first two races.
        if (replaces.fetch_add(1) >= 2) return;
        // A second repository without the hook, so its own replace does not call this function
        // again.
        Repository other(pool_);
        auto loaded = other.load(session, target);
        ASSERT_TRUE(loaded);
        // The blocks are written back unchanged. The new revision alone makes the waiting replace
        // fail and forces a fresh load and edit.
        ASSERT_TRUE(other.replace(session, target, loaded->revision, loaded->blocks));
    });
    tovalo::testing::run(*rt_, rows::republish_with(shell_, racing,
                                                    StoredSessionMessage{"op-msg", recipient, sender, "call-1",
                                                                         std::nullopt, SessionMessageDelivery::Sent}));
    // Two lost races and one success. The single event below shows that failed attempts publish
    // nothing.
    EXPECT_EQ(replaces.load(), 3);
    EXPECT_EQ(overlay(sender).blocks.at(0).wire, expected_row("call-1", SessionMessageDelivery::Sent, std::nullopt));
    EXPECT_EQ(relayed().size(), 1u);
}

TEST_F(QueueFollowUpTest, FailuresOnlyWarn) {
    insert_message("needs-approval", nullptr, "call-1", "op-msg");
    // The trigger lets reads pass but aborts each update of the table, so the failure occurs
    // exactly when the new delivery is stored.
    exec("CREATE TRIGGER refuse_delivery BEFORE UPDATE ON chat_session_messages BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END");
    follow(queue_states({held_entry()}), {}, true);
    const auto log = take_log();
    EXPECT_NE(log.find("WARN app::chat::session_messages::stored::queue: Could not keep the delivery of session message "
                       "'op-msg': "),
              std::string::npos)
        << log;

    exec("DROP TRIGGER refuse_delivery");
    // Now the delivery can be stored, but the sender's overlay cannot be loaded. The message is
    // still "needs-approval" after the refused update, so the same follow-up has a change to make
    // again.
    exec("DROP TABLE chat_live_timeline_overlays");
    follow(queue_states({held_entry()}), {}, true);
    // The delivery is stored before the row is published, and a failure of the second step does
    // not undo the first.
    EXPECT_EQ(stored_delivery(), "declined");
    const auto second = take_log();
    EXPECT_NE(second.find("WARN app::chat::session_messages::stored::rows: Could not publish the row of session "
                          "message 'op-msg' again: "),
              std::string::npos)
        << second;
    EXPECT_TRUE(relayed().empty());
}

TEST_F(QueueFollowUpTest, TheOutboxReadModifyWriteReachesTheFollowUp) {
    insert_message("needs-approval");
    // The callback ignores the loaded entries and returns the given ones, so each call replaces
    // the recipient's whole queue. `decline` is passed on as the sign that the user removed what
    // is missing.
    const auto write = [&](std::vector<WorkspaceChatOutboxEntry> entries, bool decline) {
        auto written = tovalo::testing::run(
            *rt_, outbox::storage::persistence::mutate_session_entries_by(
                      shell_, recipient, decline, [entries](std::vector<WorkspaceChatOutboxEntry>) { return entries; }));
        ASSERT_TRUE(written) << written.error().to_string();
    };
    // Puts the held entry into the queue; the next write compares against it. Adding an entry does
    // not change its stored delivery.
    write({held_entry()}, false);
    EXPECT_EQ(stored_delivery(), "needs-approval");
    // Emptying the queue with the flag set reaches the follow-up without a direct call to it.
    write({}, true);
    EXPECT_EQ(stored_delivery(), "declined");
}

TEST_F(QueueFollowUpTest, AnchorLookupsUseTheBaseSessionAndMatchTheSenderThreadExactly) {
    // Two messages of the same sender, one from the main thread and one from "thread-7", so that a
    // lookup ignoring the thread would find the wrong one.
    insert_message("sent", nullptr, "call-main", "op-main");
    insert_message("sent", "thread-7", "call-thread", "op-thread");
    // A failed lookup is reported here and then returned as empty, which lets the remaining checks
    // run.
    const auto call = [&](std::string_view session, std::string_view op, std::optional<std::string> thread) {
        auto found = sender_call(*shell_, session, op, thread);
        EXPECT_TRUE(found) << found.error().to_string();
        return found ? *found : std::nullopt;
    };
    EXPECT_EQ(call(sender, "op-main", std::nullopt), "call-main");
    EXPECT_EQ(call(sender + "::skills-agent", "op-main", std::nullopt), "call-main") << "the base session";
    EXPECT_EQ(call(sender, "op-thread", std::nullopt), std::nullopt) << "main thread: only rows without a thread";
    // The match is exact in both directions: a thread does not see the main thread's message
    // either.
    EXPECT_EQ(call(sender, "op-main", "thread-7"), std::nullopt);
    EXPECT_EQ(call(sender, "op-thread", "thread-7"), "call-thread");

    // The opposite direction: from the recipient and the sender's call id to the operation, again
    // with the derived session id reduced to its base.
    auto op = recipient_operation(*shell_, recipient + "::skills-agent", "call-thread");
    ASSERT_TRUE(op);
    EXPECT_EQ(*op, "op-thread");
    // The sender is not the recipient of this call, so the lookup succeeds with an empty result.
    auto none = recipient_operation(*shell_, sender, "call-thread");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

} // namespace
} // namespace tovalo::chat::session_messages::stored::queue
