// Stored delivery facts on timeline rows of messages between sessions: the
// pure step by delivery, the two reads on a real database, their failures and
// the JSON form used on live overlays.
#include "chat/presentation/messages/anchor/anchor.hpp"
#include "chat/presentation/messages/session_message_rows.hpp"
#include "chat/session_messages/stored/rows.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovalo::chat::session_messages::stored::rows {
namespace {

namespace blocks = presentation::models::timeline_blocks;
namespace messages = presentation::messages;
using db_utils::SessionMessageDelivery;
using db_utils::StoredSessionMessage;
using messages::ChatPresentationMessageDelivery;
using messages::ChatPresentationMessageLink;
using presentation::models::blocks::ChatPresentationActivityStatus;
using Json = nlohmann::json;

// The anchor expected in the link of a sent row once a Sent fact is applied; it depends on the
// call id alone.
std::string sent_anchor(const std::string& call) {
    return messages::anchor::ChatTimelineAnchor{messages::anchor::ChatTimelineAnchor::SessionMessageSent{call}}.encode();
}

// A sent-message row as the tool result builds it: sent, linked, completed.
ChatTimelineBlock sent_row(std::optional<std::string> call, std::string id = "row-sent") {
    // The "built" values differ from what a stored fact writes, so a test can tell which fields
    // were replaced: "Built" gives way to "This session" or "This agent", and s-built to
    // s-recipient. Without a call id the row has no key to match a fact by.
    blocks::ChatTimelineActivityBlock row;
    row.id = std::move(id);
    row.activity.tool_call_id = std::move(call);
    messages::ChatPresentationMessage message;
    message.direction = contracts::ChatMessageDirection::Sent;
    message.from = "Built";
    message.to = "Recipient";
    message.peer = {messages::ChatPresentationMessagePeerKind::Session, runtime::ChatAgent::Codex};
    message.delivery = ChatPresentationMessageDelivery::Sent;
    message.link = ChatPresentationMessageLink{"s-built", std::nullopt, "built-anchor"};
    row.activity.message = message;
    row.activity.display.signal = "Sent";
    row.activity.status = ChatPresentationActivityStatus::Completed;
    return ChatTimelineBlock{row};
}

// Received rows are matched by operation id, not by call id. With linked set to false the thread
// argument is ignored, since the thread lives inside the link.
ChatTimelineBlock received_row(std::optional<std::string> operation, bool linked = true,
                               std::optional<std::string> thread = std::nullopt) {
    blocks::ChatTimelineUserBlock row;
    row.id = "row-received";
    row.operation_id = std::move(operation);
    messages::ChatPresentationMessage message;
    message.direction = contracts::ChatMessageDirection::Received;
    message.peer = {messages::ChatPresentationMessagePeerKind::Session, runtime::ChatAgent::Claude};
    if (linked) message.link = ChatPresentationMessageLink{"s-sender", std::move(thread), "received-anchor"};
    row.message = message;
    row.title = message.title();
    return ChatTimelineBlock{row};
}

// Has an operation id but no message, so the id alone must not make it a session-message row.
ChatTimelineBlock plain_user_row() {
    blocks::ChatTimelineUserBlock row;
    row.id = "row-plain";
    row.operation_id = "op-plain";
    row.text = "Hello";
    return ChatTimelineBlock{row};
}

// The operation id is built from the call: "op" gives "session-message-op". A null delivery stands
// for a message whose delivery is not known, and a null thread for one sent from the main thread.
StoredSessionMessage stored(std::string call, std::optional<SessionMessageDelivery> delivery,
                            std::optional<std::string> thread = std::nullopt) {
    return StoredSessionMessage{"session-message-" + call, "s-recipient", "s-sender", call, std::move(thread), delivery};
}

// Returns a reference into the row, and std::get throws if the row is of another kind. A temporary
// row works only where the result is copied in the same expression, as for the expected row in the
// delivery test.
const blocks::ChatTimelineActivityBlock& activity_of(const ChatTimelineBlock& row) {
    return std::get<blocks::ChatTimelineActivityBlock>(row.value);
}
const messages::ChatPresentationMessage& received_message(const ChatTimelineBlock& row) {
    return *std::get<blocks::ChatTimelineUserBlock>(row.value).message;
}

// The stored thread decides the sender's name and the delivery decides the rest. No thread reads
// as "This session", a thread such as thread-9 as "This agent". With an unknown delivery only the
// name changes; link, signal and status stay as built.
TEST(StoredSessionMessageFacts, SentRowsByDelivery) {
    struct Case {
        const char* name;
        std::optional<SessionMessageDelivery> delivery;
        std::optional<std::string> thread;
        std::string from;
        ChatPresentationMessageDelivery shown;
        std::optional<std::string> reason;
        std::optional<ChatPresentationMessageLink> link;
        std::string signal;
        ChatPresentationActivityStatus status;
    };
    const auto built_link = ChatPresentationMessageLink{"s-built", std::nullopt, "built-anchor"};
    // A Sent fact replaces the whole link: it points at the recipient session of the fact and at
    // the anchor of call-1. NeedsApproval and Declined remove the link instead.
    const auto stored_link = ChatPresentationMessageLink{"s-recipient", std::nullopt, sent_anchor("call-1")};
    const std::vector<Case> cases = {
        {"sent", SessionMessageDelivery::Sent, std::nullopt, "This session", ChatPresentationMessageDelivery::Sent,
         std::nullopt, stored_link, "Sent", ChatPresentationActivityStatus::Completed},
        {"sent from a sub-agent thread", SessionMessageDelivery::Sent, "thread-9", "This agent",
         ChatPresentationMessageDelivery::Sent, std::nullopt, stored_link, "Sent", ChatPresentationActivityStatus::Completed},
        {"needs approval", SessionMessageDelivery::NeedsApproval, std::nullopt, "This session",
         ChatPresentationMessageDelivery::NeedsApproval, std::nullopt, std::nullopt, "Needs approval",
         ChatPresentationActivityStatus::Completed},
        {"declined", SessionMessageDelivery::Declined, std::nullopt, "This session",
         ChatPresentationMessageDelivery::NotSent, "The user removed the message from the queue.", std::nullopt,
         "Not sent", ChatPresentationActivityStatus::Failed},
        {"unknown delivery, main thread", std::nullopt, std::nullopt, "This session",
         ChatPresentationMessageDelivery::Sent, std::nullopt, built_link, "Sent", ChatPresentationActivityStatus::Completed},
        {"unknown delivery, sub-agent", std::nullopt, "thread-9", "This agent", ChatPresentationMessageDelivery::Sent,
         std::nullopt, built_link, "Sent", ChatPresentationActivityStatus::Completed},
    };
    for (const auto& c : cases) {
        Rows rows{sent_row("call-1")};
        // The declined call-0 fact stands first, so a match by position instead of by call id
        // would turn the row to "Not sent".
        apply(rows, {stored("call-0", SessionMessageDelivery::Declined), stored("call-1", c.delivery, c.thread)}, {});
        const auto& row = activity_of(rows[0]);
        const auto& message = *row.activity.message;
        EXPECT_EQ(message.from, c.from) << c.name;
        EXPECT_EQ(message.delivery, c.shown) << c.name;
        EXPECT_EQ(message.failure_reason, c.reason) << c.name;
        EXPECT_EQ(message.link, c.link) << c.name;
        EXPECT_EQ(row.activity.display.signal, c.signal) << c.name;
        EXPECT_EQ(row.activity.status, c.status) << c.name;
        // Nothing else of the row moves.
        auto expected = activity_of(sent_row("call-1"));
        // The message, signal and status are copied into a fresh row, so the comparison fails if
        // apply touches anything outside these three.
        expected.activity.message = message;
        expected.activity.display.signal = row.activity.display.signal;
        expected.activity.status = row.activity.status;
        EXPECT_EQ(row, expected) << c.name;
    }
}

TEST(StoredSessionMessageFacts, RowsWithoutAMatchingFactStay) {
    // Each row misses for its own reason: a call id with no fact, no call id, no message, and the
    // operation id session-message-x while the received fact has session-message-other.
    const Rows built{sent_row("call-unknown"), sent_row(std::nullopt, "no-call"), plain_user_row(),
                     received_row("session-message-x")};
    Rows rows = built;
    apply(rows, {stored("call-1", SessionMessageDelivery::Declined)},
          {stored("other", SessionMessageDelivery::Sent, "thread-1")});
    EXPECT_EQ(rows, built);
}

// The sender's thread goes into the link the row already has. A stored null does not erase a
// thread the row knows: thread-old stays.
TEST(StoredSessionMessageFacts, ReceivedRowsTakeTheSenderThread) {
    struct Case {
        const char* name;
        ChatTimelineBlock row;
        std::optional<std::string> stored_thread;
        std::optional<std::string> thread;  // the link's thread afterwards
    };
    const std::vector<Case> cases = {
        {"thread added", received_row("session-message-op"), "thread-7", "thread-7"},
        {"thread replaced", received_row("session-message-op", true, "thread-old"), "thread-7", "thread-7"},
        {"no stored thread keeps the row's", received_row("session-message-op", true, "thread-old"), std::nullopt,
         "thread-old"},
    };
    for (const auto& c : cases) {
        Rows rows{c.row};
        auto fact = stored("op", SessionMessageDelivery::Sent, c.stored_thread);
        fact.operation_id = "session-message-op";
        apply(rows, {}, {fact});
        EXPECT_EQ(received_message(rows[0]).link->thread_id, c.thread) << c.name;
    }
    // A row without a link does not get one made for it, even though the fact has a thread; the
    // whole row must stay equal.
    Rows unlinked{received_row("session-message-op", false)};
    auto fact = stored("op", SessionMessageDelivery::Sent, "thread-7");
    fact.operation_id = "session-message-op";
    apply(unlinked, {}, {fact});
    EXPECT_EQ(unlinked, Rows{received_row("session-message-op", false)});
}

// Runs the reads against a real database through a handle that manages a repository over the
// test's pool. Log capture lets a test check both that a failure was written and that a good read
// wrote nothing.
class StoredRowsDbTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        for (const auto* id : {"s-me", "s-peer"}) insert_session_row(id);
        // Capture starts last, so log lines of the set-up itself do not count in the checks for an
        // empty log.
        platform::log::capture_start();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    // The thread is a raw SQL value so that a test can store null, text or even a blob. Chain, hop
    // and creation time are the same for all rows, so a test cannot tell messages apart by them.
    void insert_message(std::string_view operation, std::string_view recipient, std::string_view sender,
                        std::string_view call, const platform::sql::Value& thread, std::string_view delivery) {
        exec("INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, sender_call_id, "
             "chain_id, hop, created_at, sender_thread_id, delivery) VALUES ($1, $2, $3, $4, 'c', 1, 1, $5, $6)",
             {operation, recipient, sender, call, thread, delivery});
    }
    // Runs the coroutine to its end before returning, because it writes into the caller's rows.
    void complete(const std::string& session_id, Rows& rows) {
        tovalo::testing::run(*rt, complete_rows(app, session_id, rows));
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

// The rows are completed for a nested session id while the facts are stored under s-me, the part
// before the first "::". The sent row needs s-me as sender, the received row needs it as
// recipient.
TEST_F(StoredRowsDbTest, BothReadsUseTheBaseSession) {
    insert_message("session-message-out", "s-peer", "s-me", "call-out", std::nullopt, "declined");
    insert_message("session-message-in", "s-me", "s-peer", "call-in", "thread-p", "sent");
    // Facts of other sessions never reach these rows.
    insert_message("session-message-x", "s-me", "s-peer", "call-x", std::nullopt, "sent");
    // This message shares the call id call-out but was sent by s-peer. If the sent read looked at
    // the call id alone, the delivery could come out as Sent instead of NotSent.
    insert_message("session-message-y", "s-me", "s-peer", "call-out", std::nullopt, "sent");

    Rows rows{sent_row("call-out"), plain_user_row(), received_row("session-message-in")};
    complete("s-me::skills-agent::worker", rows);
    EXPECT_EQ(activity_of(rows[0]).activity.message->delivery, ChatPresentationMessageDelivery::NotSent);
    EXPECT_EQ(activity_of(rows[0]).activity.status, ChatPresentationActivityStatus::Failed);
    EXPECT_EQ(rows[1], plain_user_row());
    EXPECT_EQ(received_message(rows[2]).link->thread_id, "thread-p");
    EXPECT_EQ(platform::log::capture_peek(), "");
}

// The declined fact for call-out is valid and would turn the first row to "Not sent" on its own.
// Because the received read fails, it must not be applied either: rows change only after both
// reads have succeeded.
TEST_F(StoredRowsDbTest, AFailingSecondReadChangesNoRow) {
    insert_message("session-message-out", "s-peer", "s-me", "call-out", std::nullopt, "declined");
    // A thread id that is not text cannot be mapped: the received read fails.
    insert_message("session-message-in", "s-me", "s-peer", "call-in", platform::sql::Blob{1, 2}, "sent");
    const Rows built{sent_row("call-out"), received_row("session-message-in")};
    Rows rows = built;
    complete("s-me::skills-agent", rows);
    EXPECT_EQ(rows, built);
    const auto logged = platform::log::capture_take();
    // The log names the base session s-me although the call used s-me::skills-agent. The searched
    // text stops before the error's own wording.
    EXPECT_NE(logged.find("app::chat::session_messages::stored::rows: Could not read the saved session messages of "
                          "session 's-me': "),
              std::string::npos)
        << logged;
}

TEST_F(StoredRowsDbTest, RowsWithoutSessionMessagesNeedNoDatabase) {
    // This handle manages no settings repository, so a read through it fails and is logged; an
    // empty log therefore shows that no read was tried.
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    // A sent row without a call id has nothing to look up, so it counts like a plain row here.
    const auto plain = std::make_shared<const Rows>(Rows{plain_user_row(), sent_row(std::nullopt)});
    const auto same = tovalo::testing::run(*rt, with_stored_facts(bare, "s-me", plain));
    // Comparing pointers shows that the shared rows are handed back as they are, without a copy.
    EXPECT_EQ(same.get(), plain.get());
    Rows rows = *plain;
    tovalo::testing::run(*rt, complete_rows(bare, "s-me", rows));
    EXPECT_EQ(platform::log::capture_peek(), "");

    // With a session-message row the same handle must read, and says why it cannot.
    const auto message_rows = std::make_shared<const Rows>(Rows{sent_row("call-out")});
    const auto copy = tovalo::testing::run(*rt, with_stored_facts(bare, "s-me", message_rows));
    // A failed read still returns a new list, equal in content. A different pointer therefore does
    // not mean that a fact was applied.
    EXPECT_NE(copy.get(), message_rows.get());
    EXPECT_EQ(*copy, *message_rows);
    EXPECT_NE(platform::log::capture_take().find("Could not read the saved session messages of session 's-me': "
                                                 "Database error: The desktop database is not ready."),
              std::string::npos);
}

// The input is shared and const, so the facts go into a copy: the built row keeps "Sent" and its
// link, while the copy shows "Needs approval" and has no link.
TEST_F(StoredRowsDbTest, WithStoredFactsCompletesACopy) {
    insert_message("session-message-out", "s-peer", "s-me", "call-out", std::nullopt, "needs-approval");
    const auto built = std::make_shared<const Rows>(Rows{sent_row("call-out")});
    const auto completed = tovalo::testing::run(*rt, with_stored_facts(app, "s-me", built));
    ASSERT_NE(completed.get(), built.get());
    EXPECT_EQ(*built, Rows{sent_row("call-out")});
    EXPECT_EQ(activity_of((*completed)[0]).activity.display.signal, "Needs approval");
    EXPECT_EQ(activity_of((*completed)[0]).activity.message->link, std::nullopt);
}

Json sent_block_json() { return blocks::to_json_value(sent_row("call-1")); }

TEST(StoredSessionMessageFacts, EditSentRowOnTheJsonForm) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    // Each case breaks one condition of a sent row to another session with the id call-1.
    // Malformed shapes, such as a number as call id or an array as the block, must be refused with
    // false, not with an exception.
    const std::vector<Case> refused = {
        {"another type", [](Json& b) { b["type"] = "user"; }},
        {"another call", [](Json& b) { b["activity"]["toolCallId"] = "call-2"; }},
        {"call not a string", [](Json& b) { b["activity"]["toolCallId"] = 1; }},
        {"received", [](Json& b) { b["activity"]["message"]["direction"] = "received"; }},
        {"an agent peer", [](Json& b) { b["activity"]["message"]["peer"]["kind"] = "agent"; }},
        {"no message", [](Json& b) { b["activity"].erase("message"); }},
        {"not an object", [](Json& b) { b = Json::array(); }},
    };
    const auto fact = stored("call-1", SessionMessageDelivery::Declined);
    for (const auto& c : refused) {
        auto block = sent_block_json();
        c.change(block);
        // The snapshot is taken after the case's change. It also catches a lookup that adds to the
        // block: operator[] on a non-const nlohmann object inserts null for a missing key, which
        // would show in the "no message" case.
        const auto before = block;
        EXPECT_FALSE(edit_sent_row(block, fact)) << c.name;
        EXPECT_EQ(block, before) << c.name;
    }

    auto block = sent_block_json();
    ASSERT_TRUE(edit_sent_row(block, fact));
    // The typed step is the reference: the same fact applied to the typed row and then serialized
    // must give the same JSON, which keeps the two paths from drifting apart.
    Rows typed{sent_row("call-1")};
    apply(typed, {fact}, {});
    EXPECT_EQ(block, blocks::to_json_value(typed[0]));
    // The result tells whether the block changed. The fact is already in it, so a second edit
    // returns false.
    EXPECT_FALSE(edit_sent_row(block, fact));
}

} // namespace
} // namespace tovalo::chat::session_messages::stored::rows
