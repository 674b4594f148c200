// The projection of one Claude conversation (or subagent transcript) into
// timeline rows: fed saved transcript records or live host events one at a
// time, it keeps each row under a stable id so that a repeated or completing
// record updates its row instead of adding one. Pure: JSON in, rows out, no
// errors; the only side effect is storing pasted prompt images.
#pragma once

#include "agents/claude/projection/tools/tool_call.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/content/files/path_resolver/app_storage.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <initializer_list>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tovalo::agents::claude::projection {

using chat::contracts::ChatTimelineActivity;
using chat::contracts::ChatTimelineAttachment;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineEntryKind;
using chat::presentation::models::timeline_blocks::ChatTimelineBlock;
using runtime::storage::ClaudeOperation;

// Operations of the app session keyed by their Claude message id (the key of
// `storage::operations`).
using Operations = std::unordered_map<std::string, ClaudeOperation>;

// The tool use that started a subagent or a workflow.
struct SubagentLink {
    struct Subagent {
        std::string agent_id;
        std::optional<std::string> description;
        bool operator==(const Subagent&) const = default;
    };
    struct Workflow {
        bool operator==(const Workflow&) const = default;
    };
    std::variant<Subagent, Workflow> value;

    bool operator==(const SubagentLink&) const = default;
};

// The transcript item behind a row.
struct RowSource {
    enum class Kind : std::uint8_t { Record, AssistantMessage, ToolUse, Operation };
    Kind kind = Kind::Record;
    std::string id;

    bool operator==(const RowSource&) const = default;
};

RowSource row_source(std::string_view block_type, std::string_view row_id);

// The owner of a row id: the tool use id of "tool:{id}:..." rows, else the
// whole id. Rows of one owner are parked and restored together.
std::string row_owner(std::string_view row_id);

namespace live {

using Digest = std::array<std::uint8_t, 32>;

struct SentRow {
    std::string owner;
    Digest digest{};
    bool held = false;  // the stored overlay is believed to hold the block

    bool operator==(const SentRow&) const = default;
};

// Rows and published keys of one owner set aside because the overlay no
// longer holds them.
struct Left {
    std::vector<ChatTimelineEntry> entries;
    std::vector<std::pair<std::string, Digest>> digests;
};

// What was published live. Identity keys hold a NUL: keep them in strings.
struct Sent {
    std::map<std::string, SentRow> keys;
    std::unordered_map<std::string, Left> left;
    bool changed = false;
};

// SHA-256 of the block's compact JSON.
Digest row_digest(const ChatTimelineBlock& block);

// The block's type name, one NUL, its id.
std::string identity_key(const ChatTimelineBlock& block);

} // namespace live

namespace turns {

struct LiveReply {
    std::string message_id;
    std::string uuid;
    std::optional<std::string> model;

    bool operator==(const LiveReply&) const = default;
};

} // namespace turns

// The tool calls still waiting for their results, indexed by tool use id and
// by message: a result closes its call without a look at the others, and a
// record of the message that opened every call is told so at once, however
// many calls one message opens.
class OpenCalls {
public:
    using Call = std::pair<std::string, std::string>;  // (message id, tool use id)

    OpenCalls() = default;
    OpenCalls(std::initializer_list<Call> calls);

    // A tool use id already open keeps its message and place.
    void open(std::string message_id, std::string tool_use_id);
    void close(const std::string& tool_use_id);
    // No call is open but the message's own.
    bool only_of(const std::string& message_id) const;
    // Closes the calls of every other message; they come in the order they were opened.
    std::vector<Call> take_others(const std::string& message_id);
    // Every open call in the order it was opened.
    std::vector<Call> list() const;
    bool empty() const { return by_tool_.empty(); }
    std::size_t size() const { return by_tool_.size(); }

private:
    std::uint64_t next_ = 0;
    // Message id to its open calls, by the order they were opened.
    std::unordered_map<std::string, std::map<std::uint64_t, std::string>> by_message_;
    // Tool use id to its message id and order.
    std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> by_tool_;
};

struct Projection {
    std::vector<ChatTimelineEntry> rows;
    // Row id to position in `rows`; read it through `index`, which also
    // restores parked rows.
    std::unordered_map<std::string, std::size_t> positions;
    std::optional<std::string> stream_message;
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> text_parts;
    std::unordered_map<std::string, SubagentLink> links;
    std::optional<std::string> transcript;
    std::unordered_map<std::string, tools::ToolCall> calls;
    live::Sent sent;
    OpenCalls open_calls;
    std::optional<std::string> pending_command;
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> thinking_counts;
    std::unordered_map<std::string, std::uint64_t> stream_thinking_counts;
    std::optional<turns::LiveReply> reply;
    std::optional<std::string> effort;
    std::optional<chat::presentation::content::files::path_resolver::SessionStorage> storage;
    std::optional<std::uint64_t> message_ordinal;  // saved mode: the record's place in the transcript
    std::uint64_t message_row_count = 0;
    std::optional<std::uint64_t> open_thinking;
    std::uint64_t thinking_ordinal = 0;
    bool subagent = false;
    bool prompt_seen = false;

    Projection with_links(std::unordered_map<std::string, SubagentLink> links) &&;
    Projection with_transcript(std::string_view transcript) &&;
    Projection with_effort(std::string_view effort) &&;

    // Folds one transcript record or live host event into the rows; `now` is
    // the time of a record without a usable "timestamp".
    void message(const nlohmann::json& record, const Operations& operations, std::int64_t now);
    void message_rows(const nlohmann::json& record, const std::string& uuid, const ClaudeOperation* operation,
                      std::int64_t time);
    void user(const std::string& uuid, const nlohmann::json& message, const ClaudeOperation* operation,
              std::int64_t time);
    // The only way rows are made; an existing row only has its text replaced.
    void upsert(const std::string& id, ChatTimelineEntryKind kind, std::string text, std::int64_t time,
                std::optional<std::string> operation_id, std::optional<std::string> message_id);
    // True when a call row was removed.
    bool set_link(const std::string& tool_use_id, SubagentLink link);
    std::vector<ChatTimelineBlock> blocks(const std::optional<std::string>& run_id,
                                          const std::optional<std::string>& directory) const;

    // Row content.
    void set_activity(const std::string& id, std::int64_t time, ChatTimelineActivity activity);
    void set_thinking(const std::string& message_id, std::uint64_t ordinal, std::string text, std::int64_t time);
    void thinking_started(const nlohmann::json& event);
    void thinking_delta(const nlohmann::json& event, std::int64_t time);
    std::vector<ChatTimelineAttachment> prompt_images(const nlohmann::json& content, const std::string& row_id) const;

    // Tool calls and their results.
    ChatTimelineActivity call_row(const std::string& name, const std::string& tool_use_id,
                                  const nlohmann::json& input, std::int64_t started_at) const;
    void upsert_activity(const std::string& id, std::int64_t time, ChatTimelineActivity activity);
    void question(const std::string& tool_use_id, std::vector<chat::contracts::ChatAgentQuestion> questions,
                  std::int64_t time);
    // The progress of a running desktop worker tool, kept on its call row
    // while that row is still a call.
    void tool_progress(const std::string& tool_use_id, chat::contracts::ChatExplainerVideo progress);
    void tool_result(const nlohmann::json& block, const std::string& uuid, std::int64_t time,
                     const nlohmann::json& result);
    void result_images(const nlohmann::json& block, const std::string& tool_use_id, std::int64_t time);
    // Closes the calls still open from other messages than this one.
    void finish_answered_turns(const std::string& message_id);
    // Adds the calls a page's results answer, projected from the "toolCalls"
    // of the page answer; `now` is the time of records without a timestamp.
    Projection with_tool_calls(const nlohmann::json& tool_calls, std::int64_t now) &&;
    // Removes the call, result and question rows of the listed calls; the
    // caller rebuilds the index.
    static void omit_completed_calls(std::vector<ChatTimelineEntry>& rows,
                                     const std::unordered_set<std::string>& tool_use_ids);

    // Live publishing.
    std::optional<std::size_t> index(const std::string& id);
    std::pair<std::vector<ChatTimelineBlock>, std::vector<std::string>> live_blocks(
        const std::optional<std::string>& run_id, const std::optional<std::string>& directory);
    void stored(const std::vector<std::string>& identity_keys);
    void turn_result(const nlohmann::json& result, std::int64_t now);
    void set_turn_end(const std::string& uuid, chat::contracts::ChatTimelineActivityMarkerKind marker,
                      std::int64_t time, chat::contracts::ChatTimelineTurn turn);

private:
    void thinking(const std::string& message_id, const std::string& uuid, const nlohmann::json& content,
                  std::int64_t time);
    void stream_event(const nlohmann::json& event, std::int64_t time);
    void tool_use(const nlohmann::json& block, std::size_t block_index, const nlohmann::json& record,
                  const std::string& message_id, std::int64_t time);
    void turn_end(const nlohmann::json& record, const std::string& uuid, std::int64_t time);
    void restore(const std::string& owner);
    void index_entries();
};

} // namespace tovalo::agents::claude::projection
