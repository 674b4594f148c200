// One timeline entry as the history readers and the live run recorder hand it
// to the presentation: a user message, an agent reply, a system line or an
// activity. Internal: never written to JSON.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "chat/contracts/inter_agent_message.hpp"
#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_tool.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::contracts {

enum class ChatTimelineEntryKind : std::uint8_t { UserMessage, AgentReply, SystemMessage, Activity };

// The two event kinds are shown alike.
enum class ChatTimelineActivityKind : std::uint8_t { ToolCall, ToolOutput, Reasoning, Event, SecondaryEvent };

struct ChatTimelineTurn {
    std::optional<std::uint64_t> duration_ms;
    std::string turn_id;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;

    bool operator==(const ChatTimelineTurn&) const = default;
};

struct ChatAsyncAgentMessage {
    std::vector<ChatAgentQuestion> questions;

    bool operator==(const ChatAsyncAgentMessage&) const = default;
};

struct ChatActivityPatch {
    std::vector<ChatFileChange> changes;
    std::optional<std::string> call_id;
    std::optional<ChatPatchStatus> status;

    bool operator==(const ChatActivityPatch&) const = default;
};

struct ChatTimelineActivity {
    std::optional<CapturedBrowserMarkdown> browser_capture;
    std::optional<ChatTimelineTool> tool;
    std::optional<ChatTimelineCommandOutput> command_output;
    std::optional<ChatTimelineInterAgentMessage> agent_message;
    std::string title;  // proposed by the producer
    std::optional<std::string> tool_call_id;
    std::optional<std::string> shell_command;
    std::optional<std::string> summary_text;
    // The argument text of a tool call, the output of a tool output, the text of a reasoning entry.
    std::optional<std::string> output_text;
    std::optional<ChatActivityPatch> patch;
    std::optional<bool> plain_text;  // the text is plain text rather than Markdown
    std::optional<ChatTimelineActivityKind> activity_kind;
    std::optional<ChatTimelineActivityMarkerKind> marker_kind;

    bool operator==(const ChatTimelineActivity&) const = default;
};

struct ChatTimelineEntry {
    std::optional<ChatTimelineTurn> turn;  // absent for user messages and synthetic rows
    TimelineSourceOrder source_order = TimelineSourceOrder::positioned(false, 0, 0);
    std::optional<ChatTimelineActivity> activity;  // present for activity entries
    std::string id;                                // becomes the row id
    std::string text;
    std::optional<std::string> operation_id;  // the outbox operation of a user message
    std::optional<std::string> item_id;       // the agent protocol's item id of a message
    std::optional<std::vector<ChatTimelineAttachment>> attachments;
    std::optional<ChatAsyncAgentMessage> async_message;
    std::int64_t timestamp = 0;  // epoch milliseconds
    ChatTimelineEntryKind kind = ChatTimelineEntryKind::UserMessage;

    bool operator==(const ChatTimelineEntry&) const = default;
};

} // namespace tovalo::chat::contracts
