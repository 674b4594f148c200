// Messages between sessions as the timeline and the outbox show them.
#include "chat/presentation/messages/session_message_rows.hpp"
#include "chat/presentation/messages/anchor/anchor.hpp"
#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::presentation::messages {
namespace {

using platform::json::Json;
using anchor::ChatTimelineAnchor;
using contracts::ChatMessagePeer;
using contracts::ChatTimelineInterAgentMessage;
using session_messages::ChatSessionPeer;
using session_messages::tool::SentSessionMessage;

// Builds message rows from a sending session, from an agent timeline message, from the result of
// the send tool and from a stored send, and checks their names, delivery, reason and link. Links
// carry an encoded anchor, which the tests decode to see the row it points at. Later tests bring
// an activity already in JSON into line with the stored delivery, and read back from timeline rows
// the call or operation id that identifies a session message.
TEST(ReceivedSessionMessage, FromTheTrimmedSenderTitle) {
    struct Case {
        const char* title;
        const char* from;
    };
    // The trim also takes the no-break space, which is not ASCII white space. Inner double spaces
    // stay, and a title that is blank after the trim gets the placeholder name.
    for (const auto& c : {Case{"  Planning\u00a0", "Planning"}, Case{" \t ", "Untitled session"},
                          Case{"", "Untitled session"}, Case{"Fix  bugs", "Fix  bugs"}}) {
        const auto message = received_session_message({"s-2", c.title, runtime::ChatAgent::Codex});
        EXPECT_EQ(message.from, c.from) << c.title;
    }
    // Without an operation id there is no row to point at, so the JSON has no link. Preview and
    // delivery are left out in the same way.
    const auto message = received_session_message({"s-2", " Review ", runtime::ChatAgent::Claude});
    EXPECT_EQ(to_json_text(message), R"({"direction":"received","kind":"message","from":"Review",)"
                                     R"("to":"This session","peer":{"kind":"session","agent":"claude"}})");
}

// The expected text fixes the order of the members as well as their values, so a reordered writer
// fails here.
TEST(ChatPresentationMessageWriters, OptionalMembersInOrder) {
    ChatPresentationMessage message;
    message.direction = contracts::ChatMessageDirection::Sent;
    message.kind = contracts::ChatInterAgentMessageKind::Task;
    message.from = "This session";
    message.to = "Unknown session";
    // A peer whose agent is not known is written with its kind alone.
    message.peer = {ChatPresentationMessagePeerKind::Session, std::nullopt};
    message.preview = "Look";
    message.delivery = ChatPresentationMessageDelivery::NotSent;
    message.failure_reason = "The agent gave no reason.";
    message.link = ChatPresentationMessageLink{std::nullopt, std::nullopt, "anchor-1"};
    const auto text = to_json_text(message);
    EXPECT_EQ(text, R"({"direction":"sent","kind":"task","from":"This session","to":"Unknown session",)"
                    R"("peer":{"kind":"session"},"preview":"Look","delivery":"not-sent",)"
                    R"("failureReason":"The agent gave no reason.","link":{"anchor":"anchor-1"}})");
    // The three writers have to agree: the value equals the parsed text, and the ordered form
    // dumps to the very same text.
    EXPECT_EQ(Json::parse(text), to_json_value(message));
    EXPECT_EQ(platform::json::dump(to_ordered_json(message)), text);
    EXPECT_EQ(to_json_text(ChatPresentationMessageLink{"s-1", "th-1", "a"}),
              R"({"appSessionId":"s-1","threadId":"th-1","anchor":"a"})");
}

TEST(ReceivedSessionMessage, LinksToTheOperationRowWhenItHasOne) {
    const ChatSessionPeer sender{"s-9", "  Build fix  ", runtime::ChatAgent::Codex};
    // The operation id is what makes the link possible. The link opens the sender's session, s-9,
    // at the row of that operation, and names no thread.
    const auto message = received_session_message(sender, std::string("op-1"));
    EXPECT_EQ(message.from, "Build fix");
    EXPECT_EQ(message.title(), "Message from Build fix");
    ASSERT_TRUE(message.link);
    EXPECT_EQ(message.link->app_session_id, "s-9");
    EXPECT_EQ(message.link->thread_id, std::nullopt);
    EXPECT_EQ(ChatTimelineAnchor::decode(message.link->anchor).value(),
              (ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{"op-1"}}));
    EXPECT_FALSE(message.delivery);
    EXPECT_FALSE(message.preview);
}

// The name shown for a peer comes from its path, name or title, with a default per peer type when
// that is blank.
TEST(AgentMessage, NamesThePeer) {
    struct Case {
        ChatMessagePeer peer;
        const char* name;
        ChatPresentationMessagePeerKind kind;
        runtime::ChatAgent agent;
    };
    using K = ChatPresentationMessagePeerKind;
    using A = runtime::ChatAgent;
    // For a Codex agent the last path segment counts, with separators turned into spaces and the
    // first letter raised: "team/code_reviewer-2/" gives "code_reviewer-2" and then "Code reviewer
    // 2". Raising "ß" yields two letters, hence "SSig". A segment of separators alone falls back
    // to "Codex agent", but a path of slashes alone has no segment and is shown as it is.
    const Case cases[] = {
        {{ChatMessagePeer::Codex{}}, "Codex", K::Agent, A::Codex},
        {{ChatMessagePeer::CodexAgent{"team/code_reviewer-2/"}}, "Code reviewer 2", K::Agent, A::Codex},
        {{ChatMessagePeer::CodexAgent{"straße_check"}}, "Straße check", K::Agent, A::Codex},
        {{ChatMessagePeer::CodexAgent{"ßig"}}, "SSig", K::Agent, A::Codex},
        {{ChatMessagePeer::CodexAgent{""}}, "Codex agent", K::Agent, A::Codex},
        {{ChatMessagePeer::CodexAgent{"_-_"}}, "Codex agent", K::Agent, A::Codex},
        {{ChatMessagePeer::CodexAgent{"///"}}, "///", K::Agent, A::Codex},
        {{ChatMessagePeer::Claude{}}, "Claude", K::Agent, A::Claude},
        {{ChatMessagePeer::ClaudeSubagent{std::nullopt}}, "Subagent", K::Agent, A::Claude},
        {{ChatMessagePeer::ClaudeSubagent{"  "}}, "Subagent", K::Agent, A::Claude},
        {{ChatMessagePeer::ClaudeSubagent{" tester "}}, "tester", K::Agent, A::Claude},
        {{ChatMessagePeer::ClaudeSession{std::nullopt}}, "Another Claude session", K::Session, A::Claude},
        {{ChatMessagePeer::ClaudeSession{" Docs "}}, "Docs", K::Session, A::Claude},
    };
    for (const auto& c : cases) {
        ChatTimelineInterAgentMessage sent;
        // The direction keeps its default, which reads as sent: the peer's name lands in the
        // recipient and this session is the sender.
        sent.peer = c.peer;
        const auto out = agent_message(sent);
        EXPECT_EQ(out.to, c.name);
        EXPECT_EQ(out.from, "This session");
        EXPECT_EQ(out.peer, (ChatPresentationMessagePeer{c.kind, c.agent})) << c.name;
    }
}

// For a received message the names swap sides. The local_agent flag makes this side "This agent"
// instead of "This session", and delivery and link stay empty when the source has none.
TEST(AgentMessage, ReceivedTaskFromAnUnnamedSubagent) {
    ChatTimelineInterAgentMessage message;
    message.direction = contracts::ChatMessageDirection::Received;
    message.kind = contracts::ChatInterAgentMessageKind::Task;
    message.local_agent = true;
    message.peer = {ChatMessagePeer::ClaudeSubagent{std::nullopt}};
    const auto out = agent_message(message);
    EXPECT_EQ(out.from, "Subagent");
    EXPECT_EQ(out.to, "This agent");
    EXPECT_EQ(out.title(), "Task from Subagent");
    EXPECT_FALSE(out.delivery);
    EXPECT_FALSE(out.link);
}

TEST(AgentMessage, DeliveryAndLink) {
    ChatTimelineInterAgentMessage message;
    message.peer = {ChatMessagePeer::Codex{}};
    // The reason passes through the same shortening as reason_words: the first line without its
    // backticks, so "busy".
    message.delivery = contracts::ChatInterAgentDelivery{contracts::ChatInterAgentDelivery::NotSent{"`busy`\nlater"}};
    // The source link joins a position and a thread. The row splits them, with the thread in its
    // own member and position 42 inside the anchor.
    message.link = contracts::ChatInterAgentLink{contracts::ChatInterAgentLink::AfterInThread{42, "th-1"}};
    auto out = agent_message(message);
    EXPECT_EQ(out.delivery, ChatPresentationMessageDelivery::NotSent);
    EXPECT_EQ(out.failure_reason, "busy");
    ASSERT_TRUE(out.link);
    EXPECT_EQ(out.link->thread_id, "th-1");
    EXPECT_EQ(out.link->app_session_id, std::nullopt);
    EXPECT_EQ(ChatTimelineAnchor::decode(out.link->anchor).value(), (ChatTimelineAnchor{ChatTimelineAnchor::After{42}}));

    // A sent delivery carries no reason, and the row is built anew on each call, so the earlier
    // "busy" must not show up again.
    message.delivery = contracts::ChatInterAgentDelivery{contracts::ChatInterAgentDelivery::Sent{}};
    // A position in the current thread leaves the thread id out, which tells it apart from the
    // same position in a named thread.
    message.link = contracts::ChatInterAgentLink{contracts::ChatInterAgentLink::BeforeInCurrentThread{7}};
    out = agent_message(message);
    EXPECT_EQ(out.delivery, ChatPresentationMessageDelivery::Sent);
    EXPECT_FALSE(out.failure_reason);
    ASSERT_TRUE(out.link);
    EXPECT_EQ(out.link->thread_id, std::nullopt);
    EXPECT_EQ(ChatTimelineAnchor::decode(out.link->anchor).value(), (ChatTimelineAnchor{ChatTimelineAnchor::Before{7}}));

    message.link = contracts::ChatInterAgentLink{contracts::ChatInterAgentLink::BeforeInThread{8, "th-2"}};
    out = agent_message(message);
    EXPECT_EQ(out.link->thread_id, "th-2");
    EXPECT_EQ(ChatTimelineAnchor::decode(out.link->anchor).value(), (ChatTimelineAnchor{ChatTimelineAnchor::Before{8}}));
}

// Covers the three outcomes of the send tool: sent, waiting for approval and failed. The call id
// is passed beside the result because the link's anchor is made from it.
TEST(SentSessionMessageRow, FromTheToolResult) {
    // The recipient is known but its title is blank, so it reads "Untitled session". That differs
    // from "Unknown session" below, where there is no recipient.
    const ChatSessionPeer recipient{"s-4", "  ", runtime::ChatAgent::Claude};
    auto out = sent_session_message({recipient, SentSessionMessage::Sent{}}, std::string("call-1"));
    EXPECT_EQ(out.to, "Untitled session");
    EXPECT_EQ(out.from, "This session");
    EXPECT_EQ(out.title(), "Message to Untitled session");
    EXPECT_EQ(out.delivery, ChatPresentationMessageDelivery::Sent);
    ASSERT_TRUE(out.link);
    EXPECT_EQ(out.link->app_session_id, "s-4");
    EXPECT_EQ(ChatTimelineAnchor::decode(out.link->anchor).value(),
              (ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-1"}}));

    // No link without a call id, or unless the message went out.
    EXPECT_FALSE(sent_session_message({recipient, SentSessionMessage::Sent{}}, std::nullopt).link);
    // The call id is given here too, so it is the delivery that withholds the link.
    out = sent_session_message({recipient, SentSessionMessage::AwaitingApproval{}}, std::string("call-1"));
    EXPECT_EQ(out.delivery, ChatPresentationMessageDelivery::NeedsApproval);
    EXPECT_FALSE(out.link);

    // With no recipient the peer is still a session, but no agent can be named. The reason
    // consists of backticks, which leaves nothing to show, so the stock sentence takes its place.
    out = sent_session_message({std::nullopt, SentSessionMessage::Failed{"``"}}, std::string("call-1"));
    EXPECT_EQ(out.to, "Unknown session");
    EXPECT_EQ(out.delivery, ChatPresentationMessageDelivery::NotSent);
    EXPECT_EQ(out.failure_reason, "The agent gave no reason.");
    EXPECT_FALSE(out.link);
    EXPECT_EQ(to_json_value(out.peer), Json::parse(R"({"kind":"session"})"));
}

// A reason is cut to its first line that is not blank, loses its backticks and is held to 220
// characters.
TEST(ReasonWords, FirstLineBoundedWithoutBackticks) {
    const std::string long_reason(300, 'x');
    struct Case {
        std::optional<std::string> reason;
        std::string words;
    };
    // Blank lines at the start are skipped, but a first line of backticks alone gives the stock
    // sentence and does not move on to "later text". The ellipsis comes on top of the 220
    // characters, so 300 letters become 220 and the mark. After 219 letters and two spaces the cut
    // falls behind a space, which is dropped before the mark. A final "é" is the 221st character
    // and is cut as a whole.
    const Case cases[] = {
        {std::nullopt, "The agent gave no reason."},
        {" \n\t\r\n", "The agent gave no reason."},
        {"\n ``` \nlater text", "The agent gave no reason."},
        {"\r\n  use `make`  \r\nsecond", "use make"},
        {long_reason, std::string(220, 'x') + "…"},
        {std::string(220, 'y'), std::string(220, 'y')},
        {std::string(219, 'z') + "  tail", std::string(219, 'z') + "…"},
        {std::string(220, 'e') + "é", std::string(220, 'e') + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reason_words(c.reason), c.words) << c.reason.value_or("(none)");
    }
}

// Makes a stored send from s-1 to s-2 with fixed ids, which the tests below expect to find in
// links. Delivery and sender thread are the two parts that vary.
db_utils::StoredSessionMessage stored(std::optional<db_utils::SessionMessageDelivery> delivery,
                                      std::optional<std::string> thread = std::nullopt) {
    return db_utils::StoredSessionMessage{
        .operation_id = "op-1",
        .recipient_session_id = "s-2",
        .sender_session_id = "s-1",
        .sender_call_id = "call-7",
        .sender_thread_id = std::move(thread),
        .delivery = delivery,
    };
}

TEST(StoredSendOf, FollowsTheStoredDelivery) {
    // Without a stored delivery there is nothing to follow, so no send comes back.
    EXPECT_FALSE(StoredSend::of(stored(std::nullopt)));
    const auto sent = StoredSend::of(stored(db_utils::SessionMessageDelivery::Sent)).value();
    EXPECT_EQ(sent.from, "This session");
    EXPECT_EQ(sent.delivery, ChatPresentationMessageDelivery::Sent);
    ASSERT_TRUE(sent.link);
    // The link opens the recipient's session, while its anchor is made from the sender's call id
    // and not from the operation id.
    EXPECT_EQ(sent.link->app_session_id, "s-2");
    EXPECT_EQ(ChatTimelineAnchor::decode(sent.link->anchor).value(),
              (ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-7"}}));
    // A sender thread id marks the send as coming from an agent within the session, so the sender
    // reads "This agent". A held message has no link yet, and waiting is no failure, so no reason
    // is given either.
    const auto held = StoredSend::of(stored(db_utils::SessionMessageDelivery::NeedsApproval, "th-1")).value();
    EXPECT_EQ(held.from, "This agent");
    EXPECT_EQ(held.delivery, ChatPresentationMessageDelivery::NeedsApproval);
    EXPECT_FALSE(held.link);
    EXPECT_FALSE(held.failure_reason);
}

// The activity was written as sent and completed. Following the declined state has to change each
// place that says so: delivery, reason, link, signal and status.
TEST(FollowStoredSendOnWire, DeclinedMessageBecomesNotSent) {
    auto activity = Json::parse(R"({"title":"Message to Docs","status":"completed","display":{"mode":"default"},
        "message":{"direction":"sent","kind":"message","from":"This session","to":"Docs",
                   "peer":{"kind":"session"},"delivery":"sent","link":{"anchor":"x"}}})");
    const auto declined = stored(db_utils::SessionMessageDelivery::Declined);
    // The activity is edited in place, and the result says whether anything changed.
    EXPECT_TRUE(follow_stored_send_on_wire(activity, declined));
    const auto& message = activity["message"];
    EXPECT_EQ(message["delivery"], "not-sent");
    EXPECT_EQ(message["failureReason"], "The user removed the message from the queue.");
    EXPECT_FALSE(message.contains("link"));
    EXPECT_EQ(activity["display"]["signal"], "Not sent");
    // The signal is added to the display object without replacing the members already there.
    EXPECT_EQ(activity["display"]["mode"], "default");
    EXPECT_EQ(activity["status"], "failed");
    // A second pass finds all values in place and reports no change, so following the same state
    // again is harmless.
    EXPECT_FALSE(follow_stored_send_on_wire(activity, declined));
}

TEST(FollowStoredSendOnWire, SentMessageAndUnknownState) {
    // This activity lacks status, display and delivery, so following has to create members as well
    // as replace them. The old reason has to go, since a sent message has none.
    auto activity = Json::parse(R"({"message":{"from":"This session","failureReason":"old"}})");
    EXPECT_TRUE(follow_stored_send_on_wire(activity, stored(db_utils::SessionMessageDelivery::Sent)));
    EXPECT_EQ(activity["status"], "completed");
    EXPECT_EQ(activity["display"], Json::parse(R"({"signal":"Sent"})"));
    EXPECT_FALSE(activity["message"].contains("failureReason"));
    EXPECT_EQ(activity["message"]["link"]["appSessionId"], "s-2");

    // Without a stored state only the sender's name follows.
    auto unknown = Json::parse(R"({"message":{"from":"This session","delivery":"sent"}})");
    // The thread id alone turns the sender into "This agent". Comparing the whole value shows that
    // the delivery stays and that no status or display is added.
    EXPECT_TRUE(follow_stored_send_on_wire(unknown, stored(std::nullopt, "th-1")));
    EXPECT_EQ(unknown, Json::parse(R"({"message":{"from":"This agent","delivery":"sent"}})"));

    // An activity without a message, a message that is not an object and a value that is an array
    // are all refused and left as they were.
    for (const char* text : {R"({"title":"x"})", R"({"message":"text"})", R"([1])"}) {
        auto value = Json::parse(text);
        EXPECT_FALSE(follow_stored_send_on_wire(value, stored(db_utils::SessionMessageDelivery::Sent))) << text;
        EXPECT_EQ(value, Json::parse(text));
    }
}

// A value inserts the key or replaces what is there, and no value removes the key. Removing "c",
// which was never set, changes nothing.
TEST(SetOrRemove, InsertsReplacesOrRemoves) {
    auto object = Json::parse(R"({"a":1})");
    set_or_remove(object, "a", Json(2));
    set_or_remove(object, "b", Json("x"));
    EXPECT_EQ(object, Json::parse(R"({"a":2,"b":"x"})"));
    set_or_remove(object, "a", std::nullopt);
    set_or_remove(object, "c", std::nullopt);
    EXPECT_EQ(object, Json::parse(R"({"b":"x"})"));
}

} // namespace
} // namespace tovalo::chat::presentation::messages

namespace tovalo::chat::presentation::messages {
namespace {

namespace timeline_blocks = models::timeline_blocks;

// A sent message is identified by its tool call id on an activity row, a received one by its
// operation id on a user row. Rows with the wrong direction, row type or peer kind give neither
// id.
TEST(SessionMessageRowKeys, OnlySessionMessageRowsAnswer) {
    ChatPresentationMessage sent;
    sent.direction = contracts::ChatMessageDirection::Sent;
    sent.peer = {ChatPresentationMessagePeerKind::Session, runtime::ChatAgent::Codex};
    // The two variants are copies of the sent message that differ from it in one property each, so
    // a row that gives no id shows which property ruled it out.
    ChatPresentationMessage received = sent;
    received.direction = contracts::ChatMessageDirection::Received;
    ChatPresentationMessage to_agent = sent;
    to_agent.peer.kind = ChatPresentationMessagePeerKind::Agent;

    // Puts the message and call id on an activity row and wraps it in the general block type that
    // both lookups take.
    const auto activity = [](std::optional<ChatPresentationMessage> message, std::optional<std::string> call) {
        timeline_blocks::ChatTimelineActivityBlock row;
        row.activity.message = std::move(message);
        row.activity.tool_call_id = std::move(call);
        return timeline_blocks::ChatTimelineBlock{row};
    };
    const auto user = [](std::optional<ChatPresentationMessage> message, std::optional<std::string> operation) {
        timeline_blocks::ChatTimelineUserBlock row;
        row.message = std::move(message);
        row.operation_id = std::move(operation);
        return timeline_blocks::ChatTimelineBlock{row};
    };
    struct Case {
        const char* name;
        timeline_blocks::ChatTimelineBlock row;
        // The id expected from each lookup, with no value where the row must not answer.
        std::optional<std::string> call;
        std::optional<std::string> operation;
    };
    const std::vector<Case> cases = {
        {"sent to a session", activity(sent, "call-1"), "call-1", std::nullopt},
        {"sent without a call id", activity(sent, std::nullopt), std::nullopt, std::nullopt},
        {"sent to an agent", activity(to_agent, "call-1"), std::nullopt, std::nullopt},
        {"received on an activity", activity(received, "call-1"), std::nullopt, std::nullopt},
        {"activity without a message", activity(std::nullopt, "call-1"), std::nullopt, std::nullopt},
        {"received from a session", user(received, "op-1"), std::nullopt, "op-1"},
        {"received without an operation", user(received, std::nullopt), std::nullopt, std::nullopt},
        {"sent on a user row", user(sent, "op-1"), std::nullopt, std::nullopt},
        {"plain user row", user(std::nullopt, "op-1"), std::nullopt, std::nullopt},
        {"system row", timeline_blocks::ChatTimelineBlock{timeline_blocks::ChatTimelineSystemBlock{}}, std::nullopt,
         std::nullopt},
    };
    // Both lookups run on every row, so an id given by the wrong one fails as well as a missing
    // id.
    for (const auto& c : cases) {
        EXPECT_EQ(sent_session_message_call(c.row), c.call) << c.name;
        EXPECT_EQ(received_session_message_operation(c.row), c.operation) << c.name;
    }
}

} // namespace
} // namespace tovalo::chat::presentation::messages
