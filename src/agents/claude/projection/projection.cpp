/*
 * Turns Claude records, stored or live, into timeline rows and builds the presentation blocks from
 * them. message() filters a record and either passes it to stream_event() or runs message_rows()
 * and then turn_end(); these write rows through upsert() under ids derived from the record,
 * message or operation, so a repeated record updates its row. Whether message_ordinal is set
 * separates the two modes: it decides how rows are ordered, whether a prompt without an operation
 * is shown and whether a reply is remembered for turn_result(). Rows, positions and the sent state
 * are shared with the live code and must change together.
 */
#include "agents/claude/projection/projection.hpp"

#include "agents/claude/conversations/attachments.hpp"
#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/projection/messages.hpp"
#include "chat/presentation/models/blocks/blocks.hpp"
#include "chat/presentation/models/builders/build_chat_presentation.hpp"
#include "utils/dates/parsing.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovalo::agents::claude::projection {

namespace {

using chat::contracts::ChatInterAgentMessageKind;
using chat::contracts::ChatMessageDirection;
using chat::contracts::ChatMessagePeer;
using chat::contracts::ChatTimelineActivityMarkerKind;
using chat::contracts::ChatTimelineInterAgentMessage;
using chat::contracts::TimelineSourceOrder;
using messages::ClaudeUserMessageClass;

constexpr std::string_view kSyntheticModel = "<synthetic>";

// Null and non-string values give none, so the result of fields::member() can be passed straight
// in and each caller picks its own fallback.
std::optional<std::int64_t> projection_rfc3339(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return utils::dates::parse_rfc3339_millis(value->get_ref<const std::string&>());
}

// A blank value counts as missing, so a turn never gets an empty model or effort from here.
std::optional<std::string> projection_trimmed_text(const nlohmann::json& value, std::string_view key) {
    const std::string* found = fields::text(value, key);
    if (found == nullptr) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*found);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The coordinator of a Claude conversation is its main agent; a sender from
// outside is another Claude session, shown by its name.
ChatMessagePeer projection_peer(const ClaudeUserMessageClass::Peer& peer) {
    if (const auto* external = std::get_if<ClaudeUserMessageClass::Peer::External>(&peer.peer)) {
        return ChatMessagePeer{ChatMessagePeer::ClaudeSession{external->name}};
    }
    return ChatMessagePeer{ChatMessagePeer::Claude{}};
}

ChatTimelineActivity projection_message_activity(std::string body, ChatMessagePeer peer, ChatInterAgentMessageKind kind,
                                                 bool subagent) {
    ChatTimelineActivity activity;
    activity.activity_kind = messages::kMessageActivity;
    // A blank body leaves the summary unset instead of storing an empty text.
    activity.summary_text = messages::non_empty(body);
    ChatTimelineInterAgentMessage message;
    message.direction = ChatMessageDirection::Received;
    message.kind = kind;
    message.local_agent = subagent;
    message.peer = std::move(peer);
    activity.agent_message = std::move(message);
    return activity;
}

} // namespace

Projection Projection::with_links(std::unordered_map<std::string, SubagentLink> new_links) && {
    links = std::move(new_links);
    return std::move(*this);
}

Projection Projection::with_transcript(std::string_view key) && {
    transcript = std::string(key);
    return std::move(*this);
}

// Creates a row or, if the id exists, replaces only its text: kind, time, order and the other
// fields keep their first values. Since index() restores rows that were set aside, an update to
// such a row does not create a second one.
void Projection::upsert(const std::string& id, ChatTimelineEntryKind kind, std::string text, std::int64_t time,
                        std::optional<std::string> operation_id, std::optional<std::string> message_id) {
    if (const auto position = index(id)) {
        rows[*position].text = std::move(text);
        return;
    }
    ChatTimelineEntry row;
    // With a message ordinal, the row sorts by that ordinal and its row number; without one, it
    // takes the next live order.
    if (message_ordinal) {
        constexpr std::uint64_t kLargestRowIndex = std::numeric_limits<std::uint32_t>::max();
        // Clamped before the narrowing cast, so a count past the 32-bit limit stays at the maximum
        // instead of wrapping round to 0.
        const auto row_index = static_cast<std::uint32_t>(std::min(message_row_count, kLargestRowIndex));
        row.source_order = TimelineSourceOrder::positioned(true, *message_ordinal, row_index);
    } else {
        row.source_order = TimelineSourceOrder::next_live();
    }
    row.id = id;
    row.kind = kind;
    row.text = std::move(text);
    row.timestamp = time;
    row.operation_id = std::move(operation_id);
    row.item_id = std::move(message_id);
    // The size before push_back is the position of the new row, so this line must come first.
    positions[id] = rows.size();
    rows.push_back(std::move(row));
    ++message_row_count;
}

void Projection::message(const nlohmann::json& record, const Operations& operations, std::int64_t now) {
    // Records that belong to a tool call's own conversation are skipped here, unless this
    // projection shows a subagent.
    if (fields::text(record, "parent_tool_use_id") != nullptr && !subagent) return;
    const nlohmann::json& origin = fields::member_or_null(record, "origin");
    // Other task notifications add no rows; a peer-send-message goes on, and classify() turns it
    // into a peer message.
    if (fields::text_is(origin, "kind", "task-notification") && !fields::text_is(origin, "subkind", "peer-send-message")) {
        return;
    }
    const std::int64_t time = projection_rfc3339(fields::member(record, "timestamp")).value_or(now);
    const std::string* uuid_text = fields::text(record, "uuid");
    const std::string uuid = uuid_text == nullptr ? std::string() : *uuid_text;

    if (fields::text_is(record, "type", "stream_event")) {
        stream_event(fields::member_or_null(record, "event"), time);
        return;
    }
    // The user record of a prompt the app sent carries the prompt's Claude
    // message id as its uuid, the key of the operations map.
    const ClaudeOperation* operation = nullptr;
    if (!operations.empty()) {
        const auto found = operations.find(uuid);
        if (found != operations.end()) operation = &found->second;
    }
    // The record's own rows are written before the end of its turn, so a new end row is appended
    // after them.
    message_rows(record, uuid, operation, time);
    turn_end(record, uuid, time);
}

// Collects the fragments of a streamed message in its row. message_start names the message that
// the following events belong to; a later message_start switches to another one and closes any
// open thinking block.
void Projection::stream_event(const nlohmann::json& event, std::int64_t time) {
    const std::string* type = fields::text(event, "type");
    if (type == nullptr) return;
    if (*type == "message_start") {
        const std::string* id = fields::text(fields::member_or_null(event, "message"), "id");
        // If the message has no id, stream_message is cleared, and fragments are dropped rather
        // than added to the previous message.
        stream_message = id == nullptr ? std::nullopt : std::optional<std::string>(*id);
        open_thinking.reset();
        return;
    }
    if (*type == "content_block_start") {
        if (fields::text_is(fields::member_or_null(event, "content_block"), "type", "thinking")) thinking_started(event);
        return;
    }
    if (*type != "content_block_delta") return;
    const nlohmann::json& delta = fields::member_or_null(event, "delta");
    if (fields::text_is(delta, "type", "thinking_delta")) {
        thinking_delta(event, time);
        return;
    }
    if (!fields::text_is(delta, "type", "text_delta") || !stream_message) return;
    const std::string message_id = *stream_message;
    const std::string id = fmt::format("{}:text", message_id);
    std::string text;
    // Earlier fragments are read back from the row, so "Hel" followed by "lo" writes "Hello". Text
    // fragments of one message share this row, whichever block they come from.
    if (const auto position = index(id)) text = rows[*position].text;
    if (const std::string* fragment = fields::text(delta, "text")) text.append(*fragment);
    upsert(id, ChatTimelineEntryKind::AgentReply, std::move(text), time, std::nullopt, message_id);
}

// Writes an end row only for a record with a uuid and one of the three known outcomes.
void Projection::turn_end(const nlohmann::json& record, const std::string& uuid, std::int64_t time) {
    const nlohmann::json& end = fields::member_or_null(record, "turnEnd");
    const std::string* outcome = fields::text(end, "outcome");
    if (outcome == nullptr || uuid.empty()) return;
    ChatTimelineActivityMarkerKind marker;
    if (*outcome == "completed") {
        marker = ChatTimelineActivityMarkerKind::TaskCompleted;
    } else if (*outcome == "failed") {
        marker = ChatTimelineActivityMarkerKind::TaskFailed;
    } else if (*outcome == "cancelled") {
        marker = ChatTimelineActivityMarkerKind::TaskCancelled;
    } else {
        return;
    }
    const auto started = projection_rfc3339(fields::member(end, "startedAt"));
    std::int64_t ended = time;
    // The last content timestamp is a closer end than the record time, which serves as the
    // fallback. It affects only the duration; the row itself keeps the record time.
    if (const nlohmann::json* stamps = fields::member(record, "contentTimestamps");
        stamps != nullptr && stamps->is_array() && !stamps->empty()) {
        ended = projection_rfc3339(&stamps->back()).value_or(time);
    }
    chat::contracts::ChatTimelineTurn turn;
    // Checked first because the difference becomes unsigned: a start of 1000 and an end of 4500
    // give 3500, while an end before the start leaves the duration unset.
    if (started && ended >= *started) turn.duration_ms = static_cast<std::uint64_t>(ended - *started);
    turn.turn_id = uuid;
    turn.model = projection_trimmed_text(end, "model");
    turn.reasoning_effort = projection_trimmed_text(end, "effort");
    // Same rule as in with_effort(): "default" is shown as no effort.
    if (turn.reasoning_effort == "default") turn.reasoning_effort.reset();
    set_turn_end(uuid, marker, time, std::move(turn));
}

void Projection::message_rows(const nlohmann::json& record, const std::string& uuid, const ClaudeOperation* operation,
                              std::int64_t time) {
    const nlohmann::json& message = fields::member_or_null(record, "message");
    // Static, because content and result below are references and need an object that outlives the
    // expression choosing it.
    static const nlohmann::json kNoContent = nlohmann::json::array();
    static const nlohmann::json kNoResult;
    const nlohmann::json* content_member = fields::member(message, "content");
    const nlohmann::json& content =
        content_member != nullptr && content_member->is_array() ? *content_member : kNoContent;
    const bool user_record = fields::text_is(record, "type", "user");

    if (!user_record) {
        if (fields::is_true(record, "is_meta")) return;
    } else {
        const auto kind = messages::classify(record);
        // A class without a uuid has no row id, so it writes nothing; the record is still kept
        // away from user() by the test on kind further down.
        if (kind && !uuid.empty()) {
            using Class = ClaudeUserMessageClass;
            // Cancelled and CommandCaveat have no branch and so add no row here; the marker for a
            // cancelled turn comes from turn_end(). A return inside the lambda leaves only the
            // lambda, and the code after the visit still runs.
            std::visit(
                [&](const auto& value) {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, Class::Peer>) {
                        if (utils::text::is_blank(value.body)) return;
                        set_activity(uuid, time,
                                     projection_message_activity(value.body, projection_peer(value),
                                                                 ChatInterAgentMessageKind::Message, subagent));
                    } else if constexpr (std::is_same_v<T, Class::CompactSummary>) {
                        ChatTimelineActivity activity;
                        activity.activity_kind = messages::kNoteActivity;
                        activity.marker_kind = ChatTimelineActivityMarkerKind::ContextCompacted;
                        activity.summary_text = messages::non_empty(value.text);
                        set_activity(uuid, time, std::move(activity));
                    } else if constexpr (std::is_same_v<T, Class::LocalCommand>) {
                        // pending_command has three states: unset, the uuid of a command row that
                        // waits for its output, or an empty string after "/exit". The uuid cannot
                        // be empty here, so the states do not mix.
                        pending_command = uuid;
                        set_activity(uuid, time, messages::note_activity(messages::kNoteActivity, value.text));
                    } else if constexpr (std::is_same_v<T, Class::LocalCommandOutput>) {
                        // Taken out in any case, so one command receives at most one output
                        // record.
                        const auto command = std::exchange(pending_command, std::nullopt);
                        // The empty string marks an exit, whose output is not shown.
                        if (command && command->empty()) return;
                        if (command) {
                            // The output becomes the summary of the command's own row. If that row
                            // or its activity is missing, the code below gives the output a row of
                            // its own.
                            if (const auto position = index(*command); position && rows[*position].activity) {
                                rows[*position].activity->summary_text = messages::non_empty(value.text);
                                return;
                            }
                        }
                        auto activity = messages::note_activity(messages::kNoteActivity, "Local command");
                        activity.summary_text = messages::non_empty(value.text);
                        set_activity(uuid, time, std::move(activity));
                    } else if constexpr (std::is_same_v<T, Class::Exit>) {
                        pending_command = std::string();
                    }
                },
                kind->value);
        }
        // Comes after the classification, so a meta record can still add an activity, but its
        // prompt text and any tool results are left out.
        if (fields::is_true(record, "is_meta") || fields::is_true(record, "isCompletedLocalCommand")) return;
        // A record that holds only tool results also gets here; without an operation its text is
        // empty, user() adds nothing, and the results are handled at the end of this method.
        if (!kind && !fields::is_true(record, "isSynthetic")) user(uuid, message, operation, time);
    }

    const std::string* id_text = fields::text(message, "id");
    // Without a message id the record's uuid stands in, so the rows below still have a stable id.
    const std::string message_id = id_text == nullptr ? uuid : *id_text;

    if (fields::text_is(record, "type", "assistant")) {
        const std::string* model = fields::text(message, "model");
        const bool synthetic = model != nullptr && *model == kSyntheticModel;
        // Only live records are remembered for turn_result(). Several records can share one
        // message id, and the uuid of the first is kept, so the end row is named after that
        // record. A synthetic message clears the reply, and the next result then writes no end
        // row.
        if (!message_ordinal && !uuid.empty()) {
            if (synthetic) {
                reply.reset();
            } else if (!reply || reply->message_id != message_id) {
                reply = turns::LiveReply{message_id, uuid,
                                         model == nullptr ? std::nullopt : std::optional<std::string>(*model)};
            }
        }
        finish_answered_turns(message_id);
        // A synthetic message shows up only when it reports an error with some text, as a system
        // message. Its thinking, text and tool blocks are not processed.
        if (synthetic) {
            if (fields::is_true(record, "isApiErrorMessage") || fields::text(record, "error") != nullptr) {
                std::string text = messages::text_blocks(message, "");
                if (!utils::text::is_blank(text)) {
                    upsert(fmt::format("{}:text", message_id), ChatTimelineEntryKind::SystemMessage, std::move(text),
                           time, std::nullopt, std::nullopt);
                }
            }
            return;
        }
        thinking(message_id, uuid, content, time);

        std::string text;
        for (const auto& block : content) {
            if (!fields::text_is(block, "type", "text")) continue;
            if (const std::string* part = fields::text(block, "text")) text.append(*part);
        }
        if (!text.empty()) {
            // Each record of a message supplies a part, kept in order of arrival under its uuid.
            // Parts "Hel" from u1 and "lo" from u2 give "Hello"; if u1 comes again, its part is
            // replaced, not added. The joined text then overwrites what streaming wrote under the
            // same id.
            auto& parts = text_parts[message_id];
            auto entry = std::ranges::find(parts, uuid, &std::pair<std::string, std::string>::first);
            if (entry != parts.end()) {
                entry->second = std::move(text);
            } else {
                parts.emplace_back(uuid, std::move(text));
            }
            std::string joined;
            for (const auto& part : parts) joined.append(part.second);
            upsert(fmt::format("{}:text", message_id), ChatTimelineEntryKind::AgentReply, std::move(joined), time,
                   std::nullopt, message_id);
        }
    }
    // The record's "tool_use_result" describes its one tool result; with
    // several it cannot tell whose it is.
    const auto result_blocks = std::ranges::count_if(
        content, [](const nlohmann::json& block) { return fields::text_is(block, "type", "tool_result"); });
    const nlohmann::json& result = result_blocks == 1 ? fields::member_or_null(record, "tool_use_result") : kNoResult;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const nlohmann::json& block = content[i];
        if (fields::text_is(block, "type", "tool_use")) {
            tool_use(block, i, record, message_id, time);
        } else if (fields::text_is(block, "type", "tool_result")) {
            tool_result(block, uuid, time, result);
        }
    }
}

// Gives each thinking block its ordinal within the whole message, even when the message is spread
// over several records. If u1 had two blocks, those of u2 start at 2; when u1 is read again, the
// sum stops before it and it gets 0 and 1 once more.
void Projection::thinking(const std::string& message_id, const std::string& uuid, const nlohmann::json& content,
                          std::int64_t time) {
    std::vector<const nlohmann::json*> blocks;
    for (const auto& block : content) {
        if (fields::text_is(block, "type", "thinking")) blocks.push_back(&block);
    }
    if (blocks.empty()) return;
    auto& counts = thinking_counts[message_id];
    std::uint64_t ordinal = 0;
    bool seen = false;
    for (const auto& [record, count] : counts) {
        if (record == uuid) {
            seen = true;
            break;
        }
        ordinal += count;
    }
    if (!seen) counts.emplace_back(uuid, blocks.size());
    for (const nlohmann::json* block : blocks) {
        const std::string* text = fields::text(*block, "thinking");
        // A blank block writes no row but still uses up its ordinal, as in thinking_started(), so
        // that streamed and whole blocks meet in the same rows.
        if (text != nullptr && !utils::text::is_blank(*text)) set_thinking(message_id, ordinal, *text, time);
        ++ordinal;
    }
}

// Chooses between three forms of a prompt: a prompt with an operation takes its text, time and
// attachments from that operation; a subagent's prompt becomes a received message; any other
// prompt is taken from the record itself.
void Projection::user(const std::string& uuid, const nlohmann::json& message, const ClaudeOperation* operation,
                      std::int64_t time) {
    if (operation != nullptr) {
        const std::string id = fmt::format("user-message::{}", operation->operation_id);
        upsert(id, ChatTimelineEntryKind::UserMessage, operation->display_text, operation->created_at,
               operation->operation_id, std::nullopt);
        auto attachments = conversations::user_attachments(nlohmann::json(operation->attachments));
        if (storage) storage->name_pasted_attachments(attachments);
        // upsert() does not set attachments, so they are added afterwards through a new lookup,
        // which also replaces those of an existing row.
        if (const auto position = index(id)) rows[*position].attachments = std::move(attachments);
        return;
    }
    std::string text = messages::strip_system_reminders(messages::text_blocks(message, "\n"));
    if (subagent) {
        // Returns before prompt_seen is set, so a record with only tool results does not use up
        // the place of the first prompt.
        if (text.empty()) return;
        // The first prompt of a subagent is its task and later ones are messages. With an ordinal,
        // only the record at 0 is the first; live, it is the first one with text.
        const bool first = message_ordinal ? *message_ordinal == 0 : !prompt_seen;
        prompt_seen = true;
        set_activity(uuid, time,
                     projection_message_activity(std::move(text), ChatMessagePeer{ChatMessagePeer::Claude{}},
                                                 first ? ChatInterAgentMessageKind::Task
                                                       : ChatInterAgentMessageKind::Message,
                                                 true));
        return;
    }
    // A live prompt without an operation adds no row.
    if (!message_ordinal) return;
    const nlohmann::json* content = fields::member(message, "content");
    auto images = content == nullptr ? std::vector<ChatTimelineAttachment>() : prompt_images(*content, uuid);
    // A prompt with images but no text is still shown; only one with neither is skipped.
    if (text.empty() && images.empty()) return;
    upsert(uuid, ChatTimelineEntryKind::UserMessage, std::move(text), time, std::nullopt, std::nullopt);
    if (!images.empty()) {
        if (const auto position = index(uuid)) rows[*position].attachments = std::move(images);
    }
}

// Stores the link of a tool use, closes its open call and removes the call row if there is one.
// Returns true only if a row was removed.
bool Projection::set_link(const std::string& tool_use_id, SubagentLink link) {
    links.insert_or_assign(tool_use_id, std::move(link));
    open_calls.close(tool_use_id);
    const auto call = positions.find(fmt::format("tool:{}:call", tool_use_id));
    if (call == positions.end()) return false;
    // Every later row moves down by one, so the positions must be rebuilt before the next lookup.
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(call->second));
    index_entries();
    // The row is gone from the live rows too: the next publish removes it.
    sent.changed = true;
    return true;
}

std::vector<ChatTimelineBlock> Projection::blocks(const std::optional<std::string>& run_id,
                                                  const std::optional<std::string>& directory) const {
    std::optional<std::string> trimmed;
    // An absent run id stays absent; a given one is trimmed, and a blank one is passed on as an
    // empty string.
    if (run_id) trimmed = std::string(utils::text::trim(*run_id));
    return chat::presentation::models::builders::build_chat_presentation(rows, directory)
        .into_timeline_blocks(trimmed);
}

// Groups the rows of one tool use: "tool:t1:call" belongs to "t1", and so does "tool:t1", because
// a missing colon takes the whole rest. Any other id is its own owner. stored() and restore() work
// by owner, so rows of one tool use leave and return together.
std::string row_owner(std::string_view row_id) {
    constexpr std::string_view kToolPrefix = "tool:";
    if (!row_id.starts_with(kToolPrefix)) return std::string(row_id);
    const std::string_view rest = row_id.substr(kToolPrefix.size());
    return std::string(rest.substr(0, rest.find(':')));
}

// Reads back from a row id what the row was made from: "user-message::42" gives operation "42",
// "tool:t1:call" gives tool use "t1", "turn-end:u1" gives record "u1" and "m1:text" gives
// assistant message "m1". It must stay in step with the ids built by the methods that write rows.
RowSource row_source(std::string_view block_type, std::string_view row_id) {
    using Kind = RowSource::Kind;
    constexpr std::string_view kOperationPrefix = "user-message::";
    constexpr std::string_view kTurnEndPrefix = "turn-end:";
    if (row_id.starts_with(kOperationPrefix)) {
        return RowSource{Kind::Operation, std::string(row_id.substr(kOperationPrefix.size()))};
    }
    if (row_id.starts_with("tool:")) return RowSource{Kind::ToolUse, row_owner(row_id)};
    if (row_id.starts_with(kTurnEndPrefix)) {
        return RowSource{Kind::Record, std::string(row_id.substr(kTurnEndPrefix.size()))};
    }
    // Tested after the fixed prefixes, since an id such as "tool:text" would otherwise be read as
    // a message named "tool".
    if (const auto colon = row_id.find(':'); colon != std::string_view::npos) {
        const std::string_view after = row_id.substr(colon + 1);
        if (after == "text" || after.starts_with("thinking:")) {
            return RowSource{Kind::AssistantMessage, std::string(row_id.substr(0, colon))};
        }
    }
    // Reached only by ids that match none of the shapes above; here the block type decides whether
    // the id names a tool use or a record.
    if (block_type == "agent-reply") return RowSource{Kind::ToolUse, std::string(row_id)};
    return RowSource{Kind::Record, std::string(row_id)};
}

} // namespace tovalo::agents::claude::projection
