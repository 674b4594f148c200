// The tool steps of the projection: call rows from "tool_use" blocks, their
// completion from "tool_result" blocks (or a command output row beside
// them), result images, calls closed when the agent moved on, and the calls
// a history page brings along or leaves to a later page.
#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/projection/messages.hpp"
#include "agents/claude/projection/projection.hpp"
#include "agents/claude/projection/tools/completion.hpp"
#include "agents/claude/projection/tools/interaction.hpp"
#include "agents/claude/projection/tools/labels.hpp"
#include "agents/claude/projection/tools/results.hpp"
#include "agents/claude/projection/tools/tools.hpp"
#include "chat/timeline/attachments/attachments.hpp"
#include "utils/dates/parsing.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tovalo::agents::claude::projection {

namespace {

using chat::contracts::ChatAgentQuestion;
using chat::contracts::ChatInterAgentLink;
using chat::contracts::ChatMessageDirection;
using chat::contracts::ChatMessagePeer;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineInterAgentMessage;
using chat::contracts::ChatTimelineTool;
using chat::contracts::ChatToolOutputStatus;
using chat::contracts::ChatToolUnnamed;
using chat::contracts::ChatUnsentMark;
using chat::contracts::ProtocolCommandOutputDescriptor;
using chat::presentation::content::files::path_resolver::SessionStorage;

// A call's row id depends only on its tool use id, so opening, progress, completion and closing
// all reach the same row. For toolu_1 it is tool:toolu_1:call, whose owner is toolu_1.
std::string tool_rows_call_id(std::string_view tool_use_id) { return fmt::format("tool:{}:call", tool_use_id); }

// When the input also has a "command" text, these tools are handled apart: tool_result gives their
// output a row of its own, and finish_answered_turns marks the output as not saved instead of
// completing the call.
bool tool_rows_is_shell(std::string_view name) { return name == "Bash" || name == "Monitor"; }

// More than 7 characters, all hexadecimal digits: the id of an agent.
bool tool_rows_agent_id_like(std::string_view text) {
    // The size test also turns away empty text, for which all_of would be true. "a1b2c3d4" passes
    // with eight digits, "a1b2c3d" fails with seven.
    return text.size() > 7 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Saturating: record times come from the transcript.
std::int64_t tool_rows_elapsed(std::int64_t end, std::int64_t start) {
    std::int64_t elapsed = 0;
    // On overflow the wrapped difference is not used, and the order of the two times picks the
    // limit: the greatest int64 minus -1 gives the greatest int64. A plain negative span is kept,
    // so end 5 and start 8 give -3.
    if (__builtin_sub_overflow(end, start, &elapsed)) {
        return end < start ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return elapsed;
}

// The call a row belongs to: its activity's call id, else the message id of
// a question row.
const std::string* tool_rows_key(const ChatTimelineEntry& row) {
    // The returned pointer leads into the row, so use it before the row is moved or erased. Result
    // image rows have neither an activity nor questions and so yield null.
    if (row.activity && row.activity->tool_call_id) return &*row.activity->tool_call_id;
    if (row.async_message && !row.async_message->questions.empty() && row.item_id) return &*row.item_id;
    return nullptr;
}

// The pointer leads into the stored call's input and is valid only as long as that call stays
// unchanged in `calls`.
const std::string* tool_rows_read_path(const tools::ToolCall* call) {
    if (call == nullptr || call->name != "Read") return nullptr;
    return fields::text(call->input, "file_path");
}

} // namespace

void Projection::upsert_activity(const std::string& id, std::int64_t time, ChatTimelineActivity activity) {
    set_activity(id, time, std::move(activity));
}

// Builds the activity without touching any row. tool_use calls it when the call opens and
// tool_result again when it completes, so the completed row starts from the stored name, input and
// start time and uses the links known by then.
ChatTimelineActivity Projection::call_row(const std::string& name, const std::string& tool_use_id,
                                          const nlohmann::json& input, std::int64_t started_at) const {
    ChatTimelineActivity activity = tools::call_activity(name, tool_use_id, input);
    if (name == "SendMessage" && tools::interaction::is_typed_message(input)) {
        const std::string* to = fields::text(input, "to");
        // A missing "to" becomes empty text and ends below as a session without a name.
        const std::string recipient = to == nullptr ? std::string() : std::string(utils::text::trim(*to));
        ChatTimelineInterAgentMessage message;
        message.direction = ChatMessageDirection::Sent;
        message.local_agent = subagent;
        const SubagentLink::Subagent* linked = nullptr;
        // Links are keyed by tool use id, so finding an agent id takes a scan. Workflow links give
        // a null candidate and are passed over.
        for (const auto& [id, link] : links) {
            const auto* candidate = std::get_if<SubagentLink::Subagent>(&link.value);
            if (candidate != nullptr && candidate->agent_id == recipient) {
                linked = candidate;
                break;
            }
        }
        // The order of the cases matters: a linked agent comes first because only its link
        // supplies the description and the thread. Without a link, "a1b2c3d4" is shown as a
        // subagent without a description, "uds:x" as a session without a name, and "reviewer" as a
        // session of that name.
        if (linked != nullptr) {
            message.peer = ChatMessagePeer{ChatMessagePeer::ClaudeSubagent{linked->description}};
            // The subagent's own thread, from the time the message was sent.
            message.link = ChatInterAgentLink{ChatInterAgentLink::AfterInThread{started_at, recipient}};
        } else if (tool_rows_agent_id_like(recipient)) {
            message.peer = ChatMessagePeer{ChatMessagePeer::ClaudeSubagent{}};
        } else if (recipient.empty() || recipient.starts_with("uds:")) {
            message.peer = ChatMessagePeer{ChatMessagePeer::ClaudeSession{}};
        } else {
            message.peer = ChatMessagePeer{ChatMessagePeer::ClaudeSession{recipient}};
        }
        activity.agent_message = std::move(message);
    }
    if (name == "Read" && storage && activity.tool) {
        const std::string* path = fields::text(input, "file_path");
        // result_images makes the same test and adds no image rows for such a file, so its call
        // row is the one that carries the attachment kind.
        if (path != nullptr && storage->place(*path) == SessionStorage::Place::Inside) {
            activity.tool->attachment_kind = chat::timeline::attachments::attachment_kind_of_path(*path);
        }
    }
    return activity;
}

// The row's id is the bare tool use id, without the "tool:" form of call rows; tool_result looks
// for it under that id. The text is made from the questions before they are moved into the row.
void Projection::question(const std::string& tool_use_id, std::vector<ChatAgentQuestion> questions, std::int64_t time) {
    upsert(tool_use_id, ChatTimelineEntryKind::AgentReply, tools::interaction::question_text(questions), time,
           std::nullopt, tool_use_id);
    const auto position = index(tool_use_id);
    if (!position) return;
    auto& row = rows[*position];
    // A repeated record stops here. Assigning the questions again would wipe the answers that
    // tool_result has written into them.
    if (row.async_message && !row.async_message->questions.empty()) return;
    row.async_message = chat::contracts::ChatAsyncAgentMessage{std::move(questions)};
}

void Projection::tool_progress(const std::string& tool_use_id, chat::contracts::ChatExplainerVideo progress) {
    const auto position = index(tool_rows_call_id(tool_use_id));
    if (!position) return;
    auto& activity = rows[*position].activity;
    // Progress that arrives once the row is no longer a tool call, or has no tool, is dropped.
    if (!activity || activity->activity_kind != ChatTimelineActivityKind::ToolCall || !activity->tool) return;
    activity->tool->explainer_video = std::move(progress);
}

void Projection::tool_use(const nlohmann::json& block, std::size_t block_index, const nlohmann::json& record,
                          const std::string& message_id, std::int64_t time) {
    // The block's own stamp, found by its position in the content, gives the start of the call. A
    // missing list, too few stamps (index 2 of two), a value that is not a string or one that does
    // not parse all fall back to the record's time.
    std::int64_t started_at = time;
    if (const nlohmann::json* stamps = fields::member(record, "contentTimestamps");
        stamps != nullptr && stamps->is_array() && block_index < stamps->size() && (*stamps)[block_index].is_string()) {
        started_at = utils::dates::parse_rfc3339_millis((*stamps)[block_index].get_ref<const std::string&>())
                         .value_or(time);
    }
    const std::string* id = fields::text(block, "id");
    // A repeated block must stop here: otherwise a call whose result has already come would be
    // opened again and its row set back to a running call.
    if (id == nullptr || id->empty() || calls.contains(*id)) return;
    const std::string tool_use_id = *id;
    const std::string* given_name = fields::text(block, "name");
    const std::string name = given_name == nullptr ? std::string("Tool") : *given_name;
    const nlohmann::json& input = fields::member_or_null(block, "input");
    const bool linked = links.contains(tool_use_id);

    // Such a question enters neither `calls` nor `open_calls`, so finish_answered_turns never
    // closes it and it can wait for its answer across messages. A repeat comes through here again,
    // and question() keeps what the row holds. Input that yields no questions goes on as an
    // ordinary call.
    if (name == "AskUserQuestion" && !linked) {
        if (auto questions = tools::interaction::async_message(input)) {
            question(tool_use_id, std::move(*questions), time);
            return;
        }
    }
    // Stored before the link check, so a repeat of a linked call is also recognised above. A
    // linked call gets no row and is not counted as open.
    calls.insert_or_assign(tool_use_id, tools::ToolCall{name, input, started_at});
    if (linked) return;
    open_calls.open(message_id, tool_use_id);
    upsert_activity(tool_rows_call_id(tool_use_id), time, call_row(name, tool_use_id, input, started_at));
}

void Projection::tool_result(const nlohmann::json& block, const std::string& uuid, std::int64_t time,
                             const nlohmann::json& result) {
    const std::string* id = fields::text(block, "tool_use_id");
    if (id == nullptr || id->empty()) return;
    const std::string tool_use_id = *id;
    // Closing comes before every later return, so that finish_answered_turns cannot close a call
    // whose result has been seen. An id that is not open is ignored.
    open_calls.close(tool_use_id);
    if (links.contains(tool_use_id)) return;

    const nlohmann::json& content = fields::member_or_null(block, "content");
    std::string text = tools::results::result_text(content);
    const bool has_image = content.is_array() && std::ranges::any_of(content, [](const nlohmann::json& item) {
                               return fields::text_is(item, "type", "image");
                           });
    const bool is_error = fields::is_true(block, "is_error");
    const auto found = calls.find(tool_use_id);
    const tools::ToolCall* call = found == calls.end() ? nullptr : &found->second;

    // A question call that is in `calls` but has no row gets its row now, so that the answers
    // below have a place to go.
    if (!index(tool_use_id) && call != nullptr && call->name == "AskUserQuestion") {
        if (auto questions = tools::interaction::async_message(call->input)) {
            question(tool_use_id, std::move(*questions), time);
        }
    }
    // Question rows are tested first because their call is usually not in `calls`; they would
    // otherwise reach the last branch and gain a row for an unnamed tool. An error result leaves
    // the questions unanswered.
    if (const auto position = index(tool_use_id);
        position && rows[*position].async_message && !rows[*position].async_message->questions.empty()) {
        if (!is_error) tools::interaction::set_answers(rows[*position].async_message->questions, text);
    } else if (const std::string* command = call == nullptr ? nullptr : fields::text(call->input, "command");
               command != nullptr && tool_rows_is_shell(call->name) && transcript && !uuid.empty()) {
        // The descriptor names where the output is found, by transcript, record and tool use,
        // instead of carrying the text. The size is in bytes, not characters: "é" in UTF-8 counts
        // as 2. Without a transcript or record uuid there is nothing to point to, and the result
        // completes the call row in the next branch.
        const ProtocolCommandOutputDescriptor source{*transcript, uuid, tool_use_id, 1, text.size(), true};
        // The text itself is passed along only for an error. The duration runs from the call's own
        // start: started at 1000 and answered at 3500 gives 2500 ms.
        upsert_activity(fmt::format("tool:{}:result", tool_use_id), time,
                        tools::command_output_activity(call->name, *command, source,
                                                       is_error ? std::optional<std::string>(text) : std::nullopt,
                                                       result, tool_rows_elapsed(time, call->started_at)));
    } else if (call != nullptr) {
        // The completed activity goes in under the call's own row id, so the result takes the
        // place of the running call instead of adding a row.
        ChatTimelineActivity activity = call_row(call->name, tool_use_id, call->input, call->started_at);
        tools::completion::complete(activity, text, has_image, is_error, result);
        upsert_activity(tool_rows_call_id(tool_use_id), time, std::move(activity));
    } else {
        // The result's call is not known, so there is no name or input to show. The row takes the
        // ":result" id but still carries the tool use id as its call id, by which tool_rows_key
        // finds it.
        ChatTimelineActivity activity = tools::tool_activity(ChatTimelineActivityKind::ToolCall, "", tool_use_id,
                                                             std::nullopt, std::string(), std::nullopt);
        ChatTimelineTool tool;
        tool.tool_name = ChatToolUnnamed{};
        if (is_error) tool.output_status = ChatToolOutputStatus::Error;
        activity.tool = std::move(tool);
        tools::completion::complete(activity, text, has_image, is_error, result);
        upsert_activity(fmt::format("tool:{}:result", tool_use_id), time, std::move(activity));
    }
    result_images(block, tool_use_id, time);
}

void Projection::result_images(const nlohmann::json& block, const std::string& tool_use_id, std::int64_t time) {
    const auto found = calls.find(tool_use_id);
    const std::string* read_path = tool_rows_read_path(found == calls.end() ? nullptr : &found->second);
    if (read_path != nullptr && storage && storage->place(*read_path) == SessionStorage::Place::Inside) {
        return;
    }
    for (auto& [this_number, attachment] : messages::base64_images(
             fields::member_or_null(block, "content"), tool_use_id,
             chat::contracts::ChatTimelineAttachmentSource::ToolResult)) {
        // The label reads the attachment's name, so it must be made before the attachment is moved
        // into the row.
        const std::string label = tools::results::image_label(
            read_path == nullptr ? std::nullopt : std::optional<std::string_view>(*read_path), attachment.name,
            this_number);
        // The image's number is part of the id, so a repeated result meets its own rows again:
        // image 2 of toolu_1 is tool:toolu_1:image:2. The attachment list is assigned, not
        // appended to, and stays at one image.
        const std::string id = fmt::format("tool:{}:image:{}", tool_use_id, this_number);
        upsert(id, ChatTimelineEntryKind::AgentReply, label, time, std::nullopt, std::nullopt);
        if (const auto position = index(id)) {
            rows[*position].attachments = std::vector<ChatTimelineAttachment>{std::move(attachment)};
        }
    }
}

void Projection::finish_answered_turns(const std::string& message_id) {
    // Every record of a split message comes here: when all open calls are
    // its own, nothing is moved.
    if (open_calls.only_of(message_id)) return;
    // take_others removes the calls from `open_calls`, so each is closed here once. They stay in
    // `calls`, so a result that comes late can still complete its row through tool_result.
    for (const auto& [message, tool_use_id] : open_calls.take_others(message_id)) {
        const auto position = index(tool_rows_call_id(tool_use_id));
        if (!position || !rows[*position].activity) continue;
        ChatTimelineActivity& activity = *rows[*position].activity;
        const auto found = calls.find(tool_use_id);
        if (found != calls.end() && tool_rows_is_shell(found->second.name) &&
            fields::text(found->second.input, "command") != nullptr) {
            // The output was never saved: the command's end is unknown.
            if (activity.tool) activity.tool->unsent_mark = ChatUnsentMark::output_not_saved();
            continue;
        }
        // No result was seen, so the call is completed without text, image or error.
        tools::completion::complete(activity, std::nullopt, false, false, nlohmann::json());
    }
}

Projection Projection::with_tool_calls(const nlohmann::json& tool_calls, std::int64_t now) && {
    // The page's messages are projected apart, because one message may open more calls than are
    // wanted. Links are copied, not moved, since this projection is returned with its own.
    Projection page;
    page.links = links;
    page.transcript = transcript;
    page.subagent = subagent;
    std::unordered_set<std::string> wanted;
    if (tool_calls.is_array()) {
        const Operations no_operations;
        for (const auto& element : tool_calls) {
            // The ids are collected before the ordinal is checked, so an element without an
            // ordinal still adds its ids but projects no message.
            if (const nlohmann::json* ids = fields::member(element, "ids"); ids != nullptr && ids->is_array()) {
                for (const auto& id : *ids) {
                    if (id.is_string()) wanted.insert(id.get<std::string>());
                }
            }
            const auto ordinal = fields::unsigned_integer(element, "ordinal");
            if (!ordinal) continue;
            // Both fields describe the record being projected, so they are set anew before each
            // message.
            page.message_ordinal = *ordinal;
            page.message_row_count = 0;
            page.message(fields::member_or_null(element, "message"), no_operations, now);
        }
    }
    if (wanted.empty()) return std::move(*this);
    // Calls, open calls and rows are filtered by the same ids. If a message opens A and B and only
    // A is listed, nothing of B is carried over.
    for (auto& [id, call] : page.calls) {
        if (wanted.contains(id)) calls.insert_or_assign(id, std::move(call));
    }
    // list() gives the opening order, and open() numbers the calls anew in that order, behind
    // those already open here.
    for (auto& [message, tool_use_id] : page.open_calls.list()) {
        if (wanted.contains(tool_use_id)) open_calls.open(std::move(message), std::move(tool_use_id));
    }
    for (auto& row : page.rows) {
        const std::string* key = tool_rows_key(row);
        if (key == nullptr || !wanted.contains(*key)) continue;
        // The position is taken before the push, when the size equals the new row's index, and the
        // id is read before the row is moved.
        positions.insert_or_assign(row.id, rows.size());
        rows.push_back(std::move(row));
    }
    return std::move(*this);
}

void Projection::omit_completed_calls(std::vector<ChatTimelineEntry>& rows,
                                      const std::unordered_set<std::string>& tool_use_ids) {
    if (tool_use_ids.empty()) return;
    // Erasing shifts the rows behind, so stored positions no longer fit afterwards. Rows without a
    // key, such as result images, stay.
    std::erase_if(rows, [&](const ChatTimelineEntry& row) {
        const std::string* key = tool_rows_key(row);
        return key != nullptr && tool_use_ids.contains(*key);
    });
}

OpenCalls::OpenCalls(std::initializer_list<Call> calls) {
    for (const auto& [message, tool_use_id] : calls) open(message, tool_use_id);
}

void OpenCalls::open(std::string message_id, std::string tool_use_id) {
    if (by_tool_.contains(tool_use_id)) return;
    // Numbers are never reused, so they give the opening order even after closes. Open A (0) and B
    // (1), close A and open it again: A gets 2 and now follows B.
    const std::uint64_t order = next_++;
    // This index copies both strings, because the next line moves them away.
    by_message_[message_id].emplace(order, tool_use_id);
    by_tool_.emplace(std::move(tool_use_id), std::pair{std::move(message_id), order});
}

void OpenCalls::close(const std::string& tool_use_id) {
    const auto found = by_tool_.find(tool_use_id);
    if (found == by_tool_.end()) return;
    const auto message = by_message_.find(found->second.first);
    if (message != by_message_.end()) {
        message->second.erase(found->second.second);
        // An emptied message must go, since only_of counts the messages: a leftover entry would
        // make it answer false for the one message that still has open calls.
        if (message->second.empty()) by_message_.erase(message);
    }
    // Erased last, because the message id and order used above live in this entry.
    by_tool_.erase(found);
}

bool OpenCalls::only_of(const std::string& message_id) const {
    // With no open calls the answer is true for any message. With A and B both opened by m1, it is
    // true for m1 and false for m2.
    return by_message_.empty() || (by_message_.size() == 1 && by_message_.contains(message_id));
}

std::vector<OpenCalls::Call> OpenCalls::take_others(const std::string& message_id) {
    std::vector<std::pair<std::uint64_t, Call>> taken;
    for (auto entry = by_message_.begin(); entry != by_message_.end();) {
        if (entry->first == message_id) {
            ++entry;
            continue;
        }
        for (auto& [order, tool_use_id] : entry->second) {
            // The id must be erased from the other index before the next line moves the string
            // away.
            by_tool_.erase(tool_use_id);
            taken.emplace_back(order, Call{entry->first, std::move(tool_use_id)});
        }
        entry = by_message_.erase(entry);
    }
    // The messages are walked in no fixed order, so the numbers restore it: with A (0) and C (2)
    // from m1 and B (1) from m2, a call for m3 returns A, B, C.
    std::ranges::sort(taken, std::less<>(), &std::pair<std::uint64_t, Call>::first);
    std::vector<Call> out;
    out.reserve(taken.size());
    for (auto& [order, call] : taken) out.push_back(std::move(call));
    return out;
}

std::vector<OpenCalls::Call> OpenCalls::list() const {
    std::vector<std::pair<std::uint64_t, Call>> all;
    all.reserve(by_tool_.size());
    // Copies the entries and leaves both indexes as they are; the hash map has no order of its
    // own, so the sort below supplies it.
    for (const auto& [tool_use_id, where] : by_tool_) all.emplace_back(where.second, Call{where.first, tool_use_id});
    std::ranges::sort(all, std::less<>(), &std::pair<std::uint64_t, Call>::first);
    std::vector<Call> out;
    out.reserve(all.size());
    for (auto& [order, call] : all) out.push_back(std::move(call));
    return out;
}

} // namespace tovalo::agents::claude::projection
