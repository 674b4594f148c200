/*
 * Turns two kinds of collaboration item into timeline rows. A message between agents is checked
 * member by member, its text is freed from a matching frame, and its author becomes the peer; if a
 * required part is missing, no row results. A tool call is first mapped to a known action, then
 * dropped unless it failed, and its row carries the error details and the failed operation. The
 * functions share no mutable state, and both paths fill in the activity after a builder has made
 * the entry.
 */
#include "agents/codex/history/timeline/items/thread_items/collaboration.hpp"

#include "agents/codex/child_threads/subagent_tools.hpp"
#include "agents/codex/history/string_field.hpp"
#include "agents/codex/history/timeline/items/thread_items/builders.hpp"
#include "agents/codex/history/timeline/items/thread_items/fields.hpp"
#include "agents/codex/rows/activity_entry.hpp"
#include "agents/codex/rows/parser_diagnostics.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tovalo::agents::codex::history::timeline::items::thread_items::collaboration {

using chat::contracts::ChatMessagePeer;
using chat::contracts::ChatSubagentOperation;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineInterAgentMessage;
using child_threads::subagent_tools::LiveSubagentAction;

namespace {

// The whole first line has to equal one of these; a trailing blank is enough to make the text
// unframed.
constexpr std::array<std::string_view, 3> kFramedMessageTypes{"Message Type: MESSAGE", "Message Type: NEW_TASK",
                                                              "Message Type: FINAL_ANSWER"};
// Compared with a whole trimmed path, so "/root/helper" is not the root agent.
constexpr std::string_view kRootAgent = "/root";

const nlohmann::json* collaboration_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Blankness only decides presence; the text itself is returned untrimmed.
std::optional<std::string> collaboration_present_text(const nlohmann::json& object, std::string_view key) {
    auto text = string_field(object, key);
    if (!text || utils::text::is_blank(*text)) return std::nullopt;
    return text;
}

// The next line of a frame, its trailing carriage returns stripped; none when
// no line feed ends it.
std::optional<std::string_view> collaboration_frame_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, end);
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Steps past the line feed, which may leave the rest empty. For "a\r\nb" the line is "a" and
    // "b" remains; without a line feed the caller's view is left untouched.
    rest.remove_prefix(end + 1);
    return line;
}

// Exact comparison without trimming: with "Sender: " and "/root", only "Sender: /root" matches. A
// missing line or a missing expected value fails, so two absences do not count as a match.
bool collaboration_frame_field(std::optional<std::string_view> line, std::string_view prefix,
                               const std::optional<std::string>& expected) {
    return line && expected && line->starts_with(prefix) && line->substr(prefix.size()) == *expected;
}

// The root agent, or the agent that the author's path names; none when its
// last part names nobody.
std::optional<ChatMessagePeer> collaboration_peer(std::string_view author) {
    const std::string_view trimmed = utils::text::trim(author);
    if (trimmed == kRootAgent) return ChatMessagePeer{ChatMessagePeer::Codex{}};
    std::optional<std::string_view> last;
    std::string_view rest = trimmed;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // Blank parts are passed over, so "/root/helper/" still ends with "helper", and "/" ends
        // with no part at all.
        if (!utils::text::is_blank(part)) last = part;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (!last) return std::nullopt;
    bool names_someone = false;
    for (const auto& decoded : utils::text::decode_lossy(*last)) {
        // One character other than an underscore, a hyphen or whitespace is enough for a name;
        // "/root/--_" names nobody.
        if (decoded.cp != '_' && decoded.cp != '-' && !utils::text::is_unicode_whitespace(decoded.cp)) {
            names_someone = true;
        }
    }
    if (!names_someone) return std::nullopt;
    // The last part serves only as the test; the peer keeps the whole trimmed path.
    return ChatMessagePeer{ChatMessagePeer::CodexAgent{std::string(trimmed)}};
}

ChatSubagentOperation collaboration_operation(LiveSubagentAction action) {
    // Has no default case, so a compiler that checks switches can report an action added later.
    switch (action) {
    case LiveSubagentAction::SpawnAgent: return ChatSubagentOperation::Start;
    case LiveSubagentAction::SendInput: return ChatSubagentOperation::SendInstructions;
    case LiveSubagentAction::ResumeAgent: return ChatSubagentOperation::Resume;
    case LiveSubagentAction::Wait: return ChatSubagentOperation::CheckStatus;
    case LiveSubagentAction::CloseAgent: return ChatSubagentOperation::Close;
    case LiveSubagentAction::InterruptAgent: return ChatSubagentOperation::Interrupt;
    }
    // Reached only by a value outside the listed actions; it keeps each path returning a value.
    return ChatSubagentOperation::Start;
}

} // namespace

std::string inter_agent_communication_content(const nlohmann::json& item, std::string_view text) {
    std::string_view rest = text;
    const auto type_line = collaboration_frame_line(rest);
    const bool typed = type_line && std::ranges::find(kFramedMessageTypes, *type_line) != kFramedMessageTypes.end();
    // Each call consumes a line from the rest, and || runs left to right, so the task name is read
    // before the sender. Swapping the operands would test the wrong lines.
    if (!typed || !collaboration_frame_field(collaboration_frame_line(rest), "Task name: ",
                                             string_field(item, "recipient")) ||
        !collaboration_frame_field(collaboration_frame_line(rest), "Sender: ", string_field(item, "author"))) {
        return std::string(text);
    }
    std::string_view payload;
    // The payload runs to the end of the text and may span lines, so its heading is matched as a
    // prefix instead of being read as a line. The offsets 9 and 10 are the lengths of the two
    // headings, the second counting a carriage return. Text on the heading's own line makes the
    // frame invalid.
    if (rest.starts_with("Payload:\n")) {
        payload = rest.substr(9);
    } else if (rest.starts_with("Payload:\r\n")) {
        payload = rest.substr(10);
    } else {
        return std::string(text);
    }
    // An empty payload falls back to the framed text, so that the row still has something to show.
    if (utils::text::is_blank(payload)) return std::string(text);
    return std::string(payload);
}

std::optional<ChatTimelineEntry> inter_agent_communication_entry(std::int64_t timestamp, const nlohmann::json& item) {
    auto id = collaboration_present_text(item, "id");
    const auto author = collaboration_present_text(item, "author");
    const auto recipient = collaboration_present_text(item, "recipient");
    const nlohmann::json* content = collaboration_member(item, "content");
    // The peer and the local side are both derived from these members, so none of them has a
    // substitute.
    if (!id || !author || !recipient || content == nullptr || !content->is_object()) return std::nullopt;
    const nlohmann::json* type = collaboration_member(*content, "type");
    if (type == nullptr || !type->is_string()) return std::nullopt;

    // Stays empty only for the encrypted case; the flag set further down depends on that.
    std::optional<std::string> body;
    if (*type == "text") {
        const nlohmann::json* text = collaboration_member(*content, "text");
        if (text == nullptr || !text->is_string() || utils::text::is_blank(text->get_ref<const std::string&>())) {
            return std::nullopt;
        }
        body = inter_agent_communication_content(item, text->get_ref<const std::string&>());
    } else if (*type == "unavailable") {
        const nlohmann::json* reason = collaboration_member(*content, "reason");
        // A reason that is not a string compares unequal too, so it is refused in the same way.
        if (reason == nullptr || *reason != "encrypted") return std::nullopt;
    } else {
        return std::nullopt;
    }

    const nlohmann::json* trigger = collaboration_member(item, "triggerTurn");
    // Anything but a boolean true leaves this an ordinary message and not a task.
    const bool trigger_turn = trigger != nullptr && trigger->is_boolean() && trigger->get<bool>();
    auto peer = collaboration_peer(*author);
    if (!peer) return std::nullopt;

    auto entry = rows::build_activity_entry(std::move(*id), timestamp, ChatTimelineActivityKind::SecondaryEvent,
                                            std::string(), std::nullopt, body);
    if (entry.activity) {
        entry.activity->plain_text = true;
        ChatTimelineInterAgentMessage message;
        // Written from the item's author to its recipient: received on this side.
        message.direction = chat::contracts::ChatMessageDirection::Received;
        message.kind = trigger_turn ? chat::contracts::ChatInterAgentMessageKind::Task
                                    : chat::contracts::ChatInterAgentMessageKind::Message;
        // Recipient "/root" gives false, "/root/helper" gives true.
        message.local_agent = utils::text::trim(*recipient) != kRootAgent;
        message.encrypted = !body.has_value();
        message.peer = std::move(*peer);
        entry.activity->agent_message = std::move(message);
    }
    return entry;
}

// An absent status compares unequal to the literal, so it counts as not failed.
bool collab_tool_call_failed(const nlohmann::json& item) { return string_field(item, "status") == "failed"; }

std::optional<std::string> failed_call_details(const nlohmann::json& item) {
    std::optional<std::string> message;
    if (const nlohmann::json* states = collaboration_member(item, "agentsStates"); states && states->is_object()) {
        // A receiver without a state, or with a blank message, passes the turn to the next one.
        for (const auto& receiver : fields::string_array_field(item, "receiverThreadIds")) {
            if (const nlohmann::json* state = collaboration_member(*states, receiver)) {
                message = collaboration_present_text(*state, "message");
                if (message) break;
            }
        }
        // Objects keep their members in ascending key order.
        for (auto it = states->begin(); !message && it != states->end(); ++it) {
            message = collaboration_present_text(it.value(), "message");
        }
    }
    const auto prompt = collaboration_present_text(item, "prompt");
    if (message && prompt) return fmt::format("{}\n\n{}", *message, *prompt);
    if (message) return message;
    return prompt;
}

std::vector<ChatTimelineEntry> collab_agent_tool_call_entries(std::string_view id_prefix, std::int64_t timestamp,
                                                              const nlohmann::json& item) {
    const std::string tool = string_field(item, "tool").value_or(std::string());
    const auto action = child_threads::subagent_tools::live_subagent_action(tool);
    // Tested before the failure check, so an unknown tool is reported even when its call
    // succeeded.
    if (!action) {
        rows::parser_diagnostics::unknown_live_item_type(fmt::format("collabAgentToolCall_{}", tool));
        return {};
    }
    if (!collab_tool_call_failed(item)) return {};
    const auto call_id = string_field(item, "id");
    // Id "c1" gives "collab-tool-call::c1"; without an id, prefix "p" gives
    // "collab-tool-call::collab-p". The extra "collab-" marks the fallback form.
    const std::string entry_id = call_id ? fmt::format("collab-tool-call::{}", *call_id)
                                         : fmt::format("collab-tool-call::collab-{}", id_prefix);
    // With no details given, the builder takes the entry text from the failure details, or from
    // the empty title when there are none.
    auto entry = builders::build_activity_entry_with_tool_call_id(entry_id, timestamp,
                                                                  ChatTimelineActivityKind::ToolCall, std::string(),
                                                                  std::nullopt, failed_call_details(item), call_id);
    if (entry.activity) {
        entry.activity->plain_text = false;
        chat::contracts::ChatTimelineTool tool_record;
        tool_record.output_status = chat::contracts::ChatToolOutputStatus::Error;
        // The action was checked above, before the failure test, so reading it here is valid.
        tool_record.failed_subagent_operation = collaboration_operation(*action);
        tool_record.verbatim_detail = true;
        entry.activity->tool = std::move(tool_record);
    }
    std::vector<ChatTimelineEntry> entries;
    entries.push_back(std::move(entry));
    return entries;
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::collaboration
