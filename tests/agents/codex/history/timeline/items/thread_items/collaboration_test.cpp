/*
 * Checks two kinds of collaboration items: messages between agents and calls to the tools that
 * manage subagents. A message gives one entry if it names a usable peer and has readable or
 * encrypted content, otherwise none. A tool call is shown only if it failed, with details drawn
 * from the agents' states and the prompt. Tools that are not known show nothing, but are counted
 * in a diagnostic counter that the tests read before and after.
 */
#include "agents/codex/history/timeline/items/thread_items/collaboration.hpp"

#include "agents/codex/rows/parser_diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::collaboration {
namespace {

using chat::contracts::ChatInterAgentMessageKind;
using chat::contracts::ChatMessageDirection;
using chat::contracts::ChatMessagePeer;
using chat::contracts::ChatSubagentOperation;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatToolOutputStatus;
using nlohmann::json;

// Builds a well-formed message from a worker to the root agent; the tests then change single
// fields of it.
json message_item(const std::string& text, const std::string& author = "/root/worker_1",
                  const std::string& recipient = "/root") {
    return {{"id", "m1"},
            {"author", author},
            {"recipient", recipient},
            {"content", {{"type", "text"}, {"text", text}}}};
}

// The frame is removed only if its task name equals the item's recipient and its sender equals the
// item's author. Text that merely looks like a frame is therefore shown in full.
TEST(CollaborationItems, FramedTextsAreUnwrappedOnlyWhenTheyNameThisItem) {
    const std::string header = "Message Type: NEW_TASK\nTask name: /root\nSender: /root/worker_1\n";
    // Only the frame lines go; the payload keeps its leading blanks and its final newline, as "
    // done" and "Do the thing\n" show. Lines may end in \n or \r\n, even mixed within one text.
    // "Payload: x" does not open a payload, because the marker has to stand alone on its line.
    const std::pair<std::string, std::string> cases[] = {
        {header + "Payload:\nDo the thing\n", "Do the thing\n"},
        {"Message Type: FINAL_ANSWER\r\nTask name: /root\r\nSender: /root/worker_1\r\nPayload:\r\n  done",
         "  done"},
        {"Message Type: MESSAGE\nTask name: /root\nSender: /root/worker_1\nPayload:\r\nhi", "hi"},
        // Another recipient or sender, an unknown type, a missing or empty payload: the whole text.
        {"Message Type: NEW_TASK\nTask name: /root/other\nSender: /root/worker_1\nPayload:\nx",
         "Message Type: NEW_TASK\nTask name: /root/other\nSender: /root/worker_1\nPayload:\nx"},
        {"Message Type: NEW_TASK\nTask name: /root\nSender: /root/w\nPayload:\nx",
         "Message Type: NEW_TASK\nTask name: /root\nSender: /root/w\nPayload:\nx"},
        {"Message Type: OTHER\nTask name: /root\nSender: /root/worker_1\nPayload:\nx",
         "Message Type: OTHER\nTask name: /root\nSender: /root/worker_1\nPayload:\nx"},
        {header + "Payload:\n", header + "Payload:\n"},
        {header + "Payload:\n \n\t", header + "Payload:\n \n\t"},
        {header + "Payload: x\n", header + "Payload: x\n"},
        {header, header},
        {"Message Type: NEW_TASK", "Message Type: NEW_TASK"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(inter_agent_communication_content(message_item(text), text), shown) << text;
    }
}

TEST(CollaborationItems, MessageEntry) {
    const std::string text = "Message Type: MESSAGE\nTask name: /root\nSender: /root/worker_1\nPayload:\nhello";
    json item = message_item(text);
    // This flag makes the entry a Task further down, although the frame in the text says MESSAGE.
    // The kind does not follow the frame.
    item["triggerTurn"] = true;
    const auto entry = inter_agent_communication_entry(77, item);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, "m1");
    EXPECT_EQ(entry->timestamp, 77);
    EXPECT_EQ(entry->text, "hello");
    const auto& activity = *entry->activity;
    EXPECT_EQ(activity.activity_kind, ChatTimelineActivityKind::SecondaryEvent);
    EXPECT_EQ(activity.title, "");
    EXPECT_EQ(activity.output_text, "hello");
    EXPECT_EQ(activity.plain_text, true);
    ASSERT_TRUE(activity.agent_message);
    const auto& message = *activity.agent_message;
    EXPECT_EQ(message.peer, (ChatMessagePeer{ChatMessagePeer::CodexAgent{"/root/worker_1"}}));
    EXPECT_EQ(message.direction, ChatMessageDirection::Received);
    EXPECT_EQ(message.kind, ChatInterAgentMessageKind::Task);
    // The recipient is the root agent itself, so the message is not marked as meant for a local
    // agent.
    EXPECT_FALSE(message.local_agent);
    EXPECT_FALSE(message.encrypted);
    EXPECT_FALSE(message.delivery);
    EXPECT_FALSE(message.link);
}

TEST(CollaborationItems, PeersTriggerAndAddressee) {
    struct Case {
        std::string author;
        std::string recipient;
        // A null trigger means that the test leaves "triggerTurn" out of the item.
        json trigger;
        // No peer means that no entry may be produced for this author.
        std::optional<ChatMessagePeer> peer;
        bool task = false;
        bool local_agent = false;
    };
    // The author is trimmed, and "/root" then stands for Codex itself while another path names an
    // agent. A trailing slash is kept, as in "/root/a/". Authors whose last part has nothing but
    // underscores, dashes or blanks, or is empty as in "/", give no peer. The string "true" does
    // not count as a trigger. Only the first row, addressed to "/root/w1", is for a local agent.
    const Case cases[] = {
        {"  /root ", "/root/w1", true, ChatMessagePeer{ChatMessagePeer::Codex{}}, true, true},
        {"/root/worker_1", " /root ", "true", ChatMessagePeer{ChatMessagePeer::CodexAgent{"/root/worker_1"}}},
        {" /root/a/ ", "/root", nullptr, ChatMessagePeer{ChatMessagePeer::CodexAgent{"/root/a/"}}},
        {"/root/__-", "/root", false, std::nullopt},
        {"/root/_ -_", "/root", false, std::nullopt},
        {"/", "/root", false, std::nullopt},
        {"plain", "/root", false, ChatMessagePeer{ChatMessagePeer::CodexAgent{"plain"}}},
    };
    for (const auto& c : cases) {
        json item = message_item("hi", c.author, c.recipient);
        if (!c.trigger.is_null()) item["triggerTurn"] = c.trigger;
        const auto entry = inter_agent_communication_entry(1, item);
        ASSERT_EQ(entry.has_value(), c.peer.has_value()) << c.author;
        // Without an entry there is no message to look at, and reading on would dereference an
        // empty optional.
        if (!entry) continue;
        const auto& message = *entry->activity->agent_message;
        EXPECT_EQ(message.peer, *c.peer) << c.author;
        EXPECT_EQ(message.kind, c.task ? ChatInterAgentMessageKind::Task : ChatInterAgentMessageKind::Message)
            << c.author;
        EXPECT_EQ(message.local_agent, c.local_agent) << c.author;
    }
}

TEST(CollaborationItems, UnavailableAndMalformedMessages) {
    json encrypted = message_item("x");
    // Encrypted content is the one unavailable kind that still gives an entry: the reader learns
    // that a message came, but gets no text.
    encrypted["content"] = {{"type", "unavailable"}, {"reason", "encrypted"}};
    const auto entry = inter_agent_communication_entry(1, encrypted);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->activity->output_text);
    EXPECT_EQ(entry->text, "");
    EXPECT_TRUE(entry->activity->agent_message->encrypted);

    // Each item spoils a single field of a valid message, so the refusal can be traced to that
    // field. A reason other than "encrypted" or none at all, blank text, a blank id and a
    // recipient that is not a string are each enough.
    const json malformed[] = {
        [] { json i = message_item("x"); i["content"] = {{"type", "unavailable"}, {"reason", "expired"}}; return i; }(),
        [] { json i = message_item("x"); i["content"] = {{"type", "unavailable"}}; return i; }(),
        [] { json i = message_item("x"); i["content"] = {{"type", "image"}}; return i; }(),
        [] { json i = message_item("x"); i["content"] = "text"; return i; }(),
        [] { json i = message_item("x"); i["content"] = {{"text", "no type"}}; return i; }(),
        message_item("   "),
        [] { json i = message_item("x"); i["id"] = " "; return i; }(),
        [] { json i = message_item("x"); i.erase("author"); return i; }(),
        [] { json i = message_item("x"); i["recipient"] = 5; return i; }(),
    };
    for (const auto& item : malformed) EXPECT_FALSE(inter_agent_communication_entry(1, item)) << item.dump();
}

TEST(CollaborationItems, FailedCallDetails) {
    // The message of "c" is blank, so that agent has to be skipped wherever it comes in the order.
    const json states = {{"a", {{"message", "from a"}}}, {"b", {{"message", "from b"}}}, {"c", {{"message", " "}}}};
    struct Case {
        json item;
        std::optional<std::string> details;
    };
    // Receivers are tried in their listed order: "c" is blank, so "b" wins over "a". If there are
    // no receivers, or none has a state, the states are searched in key order, which starts with
    // "a". The prompt follows after a blank line. A message that is not blank is kept as it is,
    // including the spaces around it.
    const Case cases[] = {
        {{{"agentsStates", states}, {"receiverThreadIds", {"c", "b", "a"}}}, "from b"},
        {{{"agentsStates", states}}, "from a"},
        {{{"agentsStates", states}, {"receiverThreadIds", {"missing"}}, {"prompt", "do it"}}, "from a\n\ndo it"},
        {{{"agentsStates", {{"a", {{"message", "  spaced  "}}}}}}, "  spaced  "},
        {{{"prompt", "only prompt"}}, "only prompt"},
        {{{"prompt", "  "}, {"agentsStates", json::array()}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(failed_call_details(c.item), c.details) << c.item.dump();
}

TEST(CollaborationItems, ToolCallsShowOnlyWhenFailed) {
    // This item has no id, so the entry id is made from the turn as "collab-turn-3". The tool call
    // id stays empty, since the made-up id belongs to no real call.
    const auto failed_start = collab_agent_tool_call_entries("turn-3", 5, json{{"tool", "spawnAgent"}, {"status", "failed"}});
    ASSERT_EQ(failed_start.size(), 1U);
    const auto& entry = failed_start[0];
    EXPECT_EQ(entry.id, "collab-tool-call::collab-turn-3");
    EXPECT_EQ(entry.timestamp, 5);
    EXPECT_EQ(entry.text, "");
    const auto& activity = *entry.activity;
    EXPECT_EQ(activity.activity_kind, ChatTimelineActivityKind::ToolCall);
    EXPECT_FALSE(activity.output_text);
    EXPECT_FALSE(activity.tool_call_id);
    EXPECT_EQ(activity.plain_text, false);
    // The whole tool value is compared, so a field set beyond these three would fail the test as
    // well.
    chat::contracts::ChatTimelineTool expected;
    expected.output_status = ChatToolOutputStatus::Error;
    expected.failed_subagent_operation = ChatSubagentOperation::Start;
    expected.verbatim_detail = true;
    EXPECT_EQ(activity.tool, expected);

    // Together with "spawnAgent" above, these are the tool names the tests tie to an operation.
    const std::pair<std::string, ChatSubagentOperation> tools[] = {
        {"sendInput", ChatSubagentOperation::SendInstructions}, {"resumeAgent", ChatSubagentOperation::Resume},
        {"wait", ChatSubagentOperation::CheckStatus},           {"closeAgent", ChatSubagentOperation::Close},
        {"interruptAgent", ChatSubagentOperation::Interrupt},
    };
    for (const auto& [tool, operation] : tools) {
        const auto entries = collab_agent_tool_call_entries(
            "t", 1, json{{"tool", tool}, {"status", "failed"}, {"id", "call-1"}, {"prompt", "p"}});
        ASSERT_EQ(entries.size(), 1U) << tool;
        EXPECT_EQ(entries[0].id, "collab-tool-call::call-1");
        EXPECT_EQ(entries[0].activity->tool_call_id, "call-1");
        EXPECT_EQ(entries[0].activity->output_text, "p");
        EXPECT_EQ(entries[0].activity->tool->failed_subagent_operation, operation) << tool;
    }

    // The status must be exactly "failed". Case and blanks matter here, unlike in
    // tool_item_has_error, which accepts " FAILED ".
    EXPECT_TRUE(collab_agent_tool_call_entries("t", 1, json{{"tool", "sendInput"}, {"status", "Failed"}}).empty());
    EXPECT_TRUE(collab_agent_tool_call_entries("t", 1, json{{"tool", "sendInput"}, {"status", " failed"}}).empty());
    EXPECT_TRUE(collab_agent_tool_call_entries("t", 1, json{{"tool", "wait"}, {"status", "completed"}}).empty());
}

TEST(CollaborationItems, UnknownToolsAreCountedAndShowNothing) {
    using rows::parser_diagnostics::ParserDiagnostic;
    using rows::parser_diagnostics::parser_diagnostic_count;
    // Other tests in the same process may already have raised this counter, so only the difference
    // is checked: one for the unknown name and one for the missing tool.
    const auto before = parser_diagnostic_count(ParserDiagnostic::UnknownLiveItemType);
    EXPECT_TRUE(collab_agent_tool_call_entries("t", 1, json{{"tool", "cloneAgent"}, {"status", "failed"}}).empty());
    EXPECT_TRUE(collab_agent_tool_call_entries("t", 1, json{{"status", "failed"}}).empty());
    EXPECT_EQ(parser_diagnostic_count(ParserDiagnostic::UnknownLiveItemType), before + 2);
    // This check looks at the status alone, so it answers true even for an item without a tool.
    EXPECT_TRUE(collab_tool_call_failed(json{{"status", "failed"}}));
    EXPECT_FALSE(collab_tool_call_failed(json{{"status", "FAILED"}}));
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::collaboration
