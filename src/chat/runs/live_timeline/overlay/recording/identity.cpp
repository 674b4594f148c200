/*
 * Turns a timeline row into the settlement record by which stored and incoming versions of one row
 * are later matched and ranked. The full record starts from the basic one and gains the facts of
 * the row's own variant: ids for user rows, item id and visible length for replies, and call,
 * marker or patch facts for activities. The ranks filled in here are only measurements; the
 * persistence code compares them when two versions meet. The two predicates at the end work on
 * finished records, and no state is kept between calls.
 */
#include "chat/runs/live_timeline/overlay/recording/identity.hpp"

#include "utils/text/unicode.hpp"

#include <limits>

namespace tovalo::chat::runs::live_timeline::overlay::recording::identity {

namespace {

namespace overlay_models = db_utils::live_timeline_overlay_repository;
using overlay_models::LiveTimelineOverlayActivityCategory;
using overlay_models::LiveTimelineOverlayMarkerKind;
using overlay_models::LiveTimelineOverlayPatchInformationRank;
using overlay_models::LiveTimelineOverlayToolInformationRank;
using presentation::models::blocks::ChatPresentationActivity;
using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::blocks::ChatPresentationActivityLifecycle;
using presentation::models::timeline_blocks::ChatTimelineActivityBlock;
using presentation::models::timeline_blocks::ChatTimelineAgentReplyBlock;
using presentation::models::timeline_blocks::ChatTimelineUserBlock;
using presentation::timeline::actions::ChatPresentationPatchAction;

// Both prefixes are exactly 18 characters long, and identity_fill_activity cuts the turn id out at
// that fixed offset. A prefix of another length would need the cut changed with it.
constexpr std::string_view kIdentityTaskStartedPrefixes[] = {"live-task-started-", "evt-task-started::"};

// Only these six ASCII characters separate words. The bytes of a no-break space, for instance,
// count as part of a word in reply_visible_text_length.
bool identity_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// How the presentation model classes the row, as the stored overlay admits
// it per kind: a tool, command or command output is half of a tool call only
// when it names its call; an event that carries a message between agents is
// agent communication; patches, file references and plans have no category.
std::optional<LiveTimelineOverlayActivityCategory> identity_activity_category(const ChatPresentationActivity& a) {
    // An id of nothing but whitespace counts as no id. Rows with a tool category can be matched on
    // their call id alone, so a row without a usable id must not get one.
    const bool names_call = a.tool_call_id && !utils::text::trim(*a.tool_call_id).empty();
    switch (a.kind) {
    case ChatPresentationActivityKind::Reasoning: return LiveTimelineOverlayActivityCategory::Reasoning;
    case ChatPresentationActivityKind::Event:
        return a.message ? LiveTimelineOverlayActivityCategory::AgentCommunication
                         : LiveTimelineOverlayActivityCategory::Event;
    case ChatPresentationActivityKind::Command:
        if (!names_call) return std::nullopt;
        return LiveTimelineOverlayActivityCategory::ToolCall;
    case ChatPresentationActivityKind::CommandOutput:
        if (!names_call) return std::nullopt;
        return LiveTimelineOverlayActivityCategory::ToolOutput;
    case ChatPresentationActivityKind::Tool:
        if (!names_call) return std::nullopt;
        return a.lifecycle == ChatPresentationActivityLifecycle::Output ? LiveTimelineOverlayActivityCategory::ToolOutput
                                                                         : LiveTimelineOverlayActivityCategory::ToolCall;
    default: return std::nullopt;
    }
}

std::uint64_t identity_trimmed_size(const std::optional<std::string>& text) {
    return text ? utils::text::trim(*text).size() : 0;
}

// Measures how much a tool row tells, so that a fuller version can beat a poorer one whatever
// their timestamps. Lengths are in bytes. The caller passes the category it has already derived,
// which must be the tool call or tool output one.
LiveTimelineOverlayToolInformationRank identity_tool_rank(const ChatPresentationActivity& a,
                                                          LiveTimelineOverlayActivityCategory category) {
    LiveTimelineOverlayToolInformationRank rank;
    auto* output = a.command_output();
    rank.output_structured = output != nullptr;
    // Output counts as present even without a structured form: the category or the row kind is
    // enough. The content length below is then taken from the plain text.
    rank.output_present = output != nullptr || category == LiveTimelineOverlayActivityCategory::ToolOutput ||
                          a.kind == ChatPresentationActivityKind::CommandOutput;
    if (output) {
        if (auto* artifact = output->artifact()) {
            rank.output_generation = artifact->generation;
            rank.output_byte_length = artifact->byte_length;
            rank.output_complete = artifact->complete;
        }
    }
    if (rank.output_present) {
        // Detail takes precedence over the body whenever it exists, even when its content is
        // empty.
        if (a.detail) rank.output_content_length = a.detail->content.size();
        else if (a.body) rank.output_content_length = a.body->size();
    }
    rank.command_is_command = a.kind == ChatPresentationActivityKind::Command;
    rank.command_shell_command_length = identity_trimmed_size(a.shell_command);
    rank.command_has_shell_command = rank.command_shell_command_length > 0;
    // The formatted command is measured if there is one, even if it trims to nothing; only its
    // absence falls back to the raw command's length.
    rank.command_shown_command_length = a.formatted_shell_command ? identity_trimmed_size(a.formatted_shell_command)
                                                                  : rank.command_shell_command_length;
    rank.command_title_length = utils::text::trim(a.title).size();
    return rank;
}

void identity_fill_activity(LiveTimelineOverlaySettlement& s, const ChatTimelineActivityBlock& row) {
    const auto& a = row.activity;
    s.tool_call_id = a.tool_call_id;
    s.activity_category = identity_activity_category(a);
    // The marker is converted by its number, so a value inserted in one enumeration and not in the
    // other would silently mislabel the markers after it.
    if (a.marker_kind) {
        // The two enumerations list the markers in the same order.
        auto marker = static_cast<LiveTimelineOverlayMarkerKind>(static_cast<std::uint8_t>(*a.marker_kind));
        s.marker_kind = marker;
        // The id must hold something after the prefix. For example "live-task-started-t7" has 20
        // characters and yields "t7", while an id with neither prefix leaves the turn id unset.
        if (marker == LiveTimelineOverlayMarkerKind::TaskStarted && row.id.size() > 18) {
            for (auto prefix : kIdentityTaskStartedPrefixes) {
                if (row.id.starts_with(prefix)) s.task_started_turn_id = row.id.substr(18);
            }
        }
        if (overlay_models::is_run_outcome(marker)) {
            // Outcome markers of one turn share that turn's id, so they are recognised as the same
            // outcome even under different row ids. Without a usable turn id the row id stands in,
            // which keeps the marker apart from others.
            bool has_turn = row.turn_metadata && !utils::text::trim(row.turn_metadata->turn_id).empty();
            s.terminal_marker_id = has_turn ? row.turn_metadata->turn_id : row.id;
        }
    }
    const ChatPresentationPatchAction* patch =
        a.action ? std::get_if<ChatPresentationPatchAction>(&a.action->value) : nullptr;
    // A patch action takes precedence: such a row gets a patch rank and no tool rank, even if its
    // category is a tool one. Matching and ranking rely on this to keep patches apart from tool
    // calls.
    if (patch) {
        using Type = contracts::ChatFileChangeKind::Type;
        s.patch_call_id = patch->patch_call_id;
        s.patch_path = patch->file_change.path;
        auto type = patch->file_change.kind.type;
        s.patch_kind = type == Type::Add ? "add" : type == Type::Delete ? "delete" : "update";
        if (type == Type::Update) s.patch_move_path = patch->file_change.kind.move_path;
        LiveTimelineOverlayPatchInformationRank rank;
        rank.payload_rank = patch->file_change.diff.size();
        using contracts::ChatPatchStatus;
        // In progress ranks 1 and every status beyond it 2; a missing or merely requested status
        // leaves the default. Status is compared before diff size, so a finished patch with a
        // short diff beats a running one with a longer diff.
        if (patch->patch_status == ChatPatchStatus::InProgress) rank.status_rank = 1;
        else if (patch->patch_status && *patch->patch_status != ChatPatchStatus::Requested) rank.status_rank = 2;
        s.patch_information_rank = rank;
    } else if (s.activity_category == LiveTimelineOverlayActivityCategory::ToolCall ||
               s.activity_category == LiveTimelineOverlayActivityCategory::ToolOutput) {
        s.tool_information_rank = identity_tool_rank(a, *s.activity_category);
    }
}

} // namespace

LiveTimelineOverlaySettlement basic_overlay_settlement(std::string_view block_kind, std::string_view block_id,
                                                       const std::optional<std::string>& run_id,
                                                       std::int64_t timestamp, bool parent_progress_mirror) {
    LiveTimelineOverlaySettlement s;
    s.identity_key = overlay_models::live_timeline_overlay_identity_key(block_kind, block_id);
    s.block_kind = std::string(block_kind);
    s.block_id = std::string(block_id);
    s.run_id = run_id;
    s.parent_progress_mirror = parent_progress_mirror;
    s.timestamp = timestamp;
    return s;
}

// A space is counted only once the next word begins, so leading and trailing whitespace add
// nothing and a run of blanks adds one. For example "  Hi \n there " gives 2 for the first word, 1
// for the gap and 5 for the second, 8 in all.
std::uint64_t reply_visible_text_length(std::string_view text) {
    std::uint64_t count = 0;
    bool in_word = false;
    bool pending_space = false;
    // The count stops at the largest value instead of wrapping, since a wrapped length would make
    // a long reply rank below a short one.
    auto add = [&count](std::uint64_t n) {
        count = count > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                       : count + n;
    };
    for (char c : text) {
        if (identity_ascii_space(c)) {
            if (in_word) pending_space = true;
            in_word = false;
            continue;
        }
        if (pending_space) {
            add(1);
            pending_space = false;
        }
        in_word = true;
        // Characters, not bytes: continuation bytes are not counted.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) add(1);
    }
    return count;
}

LiveTimelineOverlaySettlement overlay_settlement_for_row(const ChatTimelineBlock& row,
                                                         std::string_view canonical_thread_id,
                                                         bool parent_progress_mirror) {
    auto s = basic_overlay_settlement(row.type(), row.id(), row.run_id(), row.timestamp(), parent_progress_mirror);
    // A row of any other variant keeps just the basic facts, and can then be matched only by its
    // identity key.
    if (auto* user = std::get_if<ChatTimelineUserBlock>(&row.value)) {
        s.operation_id = user->operation_id;
        s.item_id = user->item_id;
    } else if (auto* reply = std::get_if<ChatTimelineAgentReplyBlock>(&row.value)) {
        s.item_id = reply->item_id;
        s.reply_visible_text_length = reply_visible_text_length(reply->text);
    } else if (auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value)) {
        identity_fill_activity(s, *activity);
    }
    s.canonical_thread_id = std::string(canonical_thread_id);
    return s;
}

bool is_thinking_placeholder(const LiveTimelineOverlaySettlement& settlement) {
    return settlement.block_kind == "thinking" && settlement.block_id.size() > 8 && settlement.block_id.starts_with("thinking-");
}

bool is_ephemeral_overlay_block(const LiveTimelineOverlayBlock& block) {
    const auto& s = block.settlement;
    if (is_thinking_placeholder(s) || s.parent_progress_mirror) return true;
    if (s.marker_kind == LiveTimelineOverlayMarkerKind::ContextCompacting) return true;
    // An approval that is present but null counts as none, so such a row is not ephemeral on that
    // ground.
    if (block.wire.is_object()) {
        auto approval = block.wire.find("approval");
        if (approval != block.wire.end() && !approval->is_null()) return true;
    }
    return false;
}

} // namespace tovalo::chat::runs::live_timeline::overlay::recording::identity
