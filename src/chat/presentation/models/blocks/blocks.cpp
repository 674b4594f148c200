/*
 * Converts presentation blocks into timeline rows. The list conversion asks the row filter about
 * each block and passes the kept ones to the single-block conversion, which chooses the message or
 * the activity converter by the variant's alternative. The run id sets the mode all the way down:
 * with one, rows are live and carry a live source order; without one, they are canonical and the
 * filter also drops bare call rows. Strings and nested records are moved out of the blocks, so a
 * converted presentation must not be read again.
 */
#include "chat/presentation/models/blocks/blocks.hpp"

#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace tovalo::chat::presentation::models::blocks {

namespace {

using contracts::TimelineSourceOrder;
using timeline_blocks::ChatTimelineActivityBlock;
using timeline_blocks::ChatTimelineAgentReplyBlock;
using timeline_blocks::ChatTimelineBlockOrigin;
using timeline_blocks::ChatTimelineSystemBlock;
using timeline_blocks::ChatTimelineUserBlock;
namespace text = utils::text;

bool is_absent_or_blank(const std::optional<std::string>& value) { return !value || text::is_blank(*value); }

// A command output may stand on its row only beside the very command it belongs to.
bool withholds_command_output(const ChatPresentationActivity& activity) {
    const auto* output = activity.command_output();
    if (!output) {
        // Without an output only a row of the command-output kind is withheld, and only while no
        // contract error is recorded; one with an error passes.
        return !activity.command_output_contract_error && activity.kind == ChatPresentationActivityKind::CommandOutput;
    }
    // An output together with a contract error withholds the whole row, not just the output.
    if (activity.command_output_contract_error) return true;
    // The match is exact, so "ls" and "ls -a" differ, and a blank shell command withholds the row
    // even if the output's command is blank too.
    return is_absent_or_blank(activity.shell_command) || *activity.shell_command != output->command;
}

// Tells whether a row would say nothing beyond its title. Members not tested here, such as the
// shell command, do not count as content.
bool shows_only_its_title(const ChatPresentationActivity& activity) {
    if (!is_absent_or_blank(activity.subtitle) || !is_absent_or_blank(activity.body) ||
        !is_absent_or_blank(activity.display.signal)) {
        return false;
    }
    // A detail with blank content counts as nothing, even when it has a title or a path label.
    if (activity.detail && (activity.detail->command_output || !text::is_blank(activity.detail->content))) return false;
    // A failed status is news in itself, so a failed call keeps its row without further content.
    return !activity.action && activity.file_references.empty() &&
           activity.status != ChatPresentationActivityStatus::Failed;
}

bool passes_row_filter(const ChatPresentationBlock& block, bool live) {
    const auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&block.value);
    if (!activity_block) return true;
    const auto& activity = activity_block->activity;
    if (withholds_command_output(activity)) return false;
    // While a run is live, a bare call row stays visible. In saved history it is dropped, unless
    // it has more than its title to show. Rows without a lifecycle are never dropped here.
    return live || activity.lifecycle != ChatPresentationActivityLifecycle::Call || !shows_only_its_title(activity);
}

TimelineSourceOrder row_source_order(const TimelineSourceOrder& order, bool live) {
    return live && !order.is_live() ? TimelineSourceOrder::next_live() : order;
}

std::optional<std::int64_t> turn_duration(const std::optional<contracts::ChatTimelineTurn>& turn) {
    if (!turn || !turn->duration_ms) return std::nullopt;
    // A duration past the signed range would turn negative on the row.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*turn->duration_ms, std::numeric_limits<std::int64_t>::max()));
}

std::optional<TurnMetadata> block_turn_metadata(const std::optional<contracts::ChatTimelineTurn>& turn) {
    // Nothing can come back for a present turn too, when its id is blank or it names neither model
    // nor effort.
    return turn ? turn_metadata(*turn) : std::nullopt;
}

ChatTimelineBlock message_row(ChatPresentationMessageBlock&& block, const std::optional<std::string>& run_id) {
    const bool live = run_id.has_value();
    const auto origin = live ? ChatTimelineBlockOrigin::Live : ChatTimelineBlockOrigin::Canonical;
    auto order = row_source_order(block.source_order, live);
    switch (block.role) {
    case ChatPresentationMessageRole::User: {
        ChatTimelineUserBlock row;
        row.id = std::move(block.id);
        row.origin = origin;
        row.run_id = run_id;
        row.text = std::move(block.text);
        row.timestamp = block.timestamp;
        // Uses row.id because block.id has already been moved from; the attachment ids are built
        // from it.
        row.attachments = timeline_attachments(row.id, block.attachments);
        row.status = block.status;
        row.operation_id = std::move(block.operation_id);
        // The title must be taken before the next statement moves the message away.
        if (block.session_message) row.title = block.session_message->title();
        row.message = std::move(block.session_message);
        row.source_order = order;
        row.item_id = std::move(block.item_id);
        return {std::move(row)};
    }
    case ChatPresentationMessageRole::AgentReply: {
        ChatTimelineAgentReplyBlock row;
        row.id = std::move(block.id);
        row.origin = origin;
        row.run_id = run_id;
        row.text = std::move(block.text);
        row.has_visible_text = block.has_visible_text;
        row.timestamp = block.timestamp;
        row.attachments = timeline_attachments(row.id, block.attachments);
        // A reply without a status counts as sent, whereas a user row above keeps the absence.
        row.status = block.status.value_or(ChatPresentationMessageStatus::Sent);
        // A reply that asks questions is marked as async and gets no turn metadata; only the other
        // replies carry it.
        if (block.async_message) {
            row.questions = std::move(block.async_message->questions);
            row.delivery = contracts::ChatAgentMessageDelivery::Async;
        } else {
            row.turn_metadata = block_turn_metadata(block.turn);
        }
        row.source_order = order;
        row.item_id = std::move(block.item_id);
        return {std::move(row)};
    }
    case ChatPresentationMessageRole::System: break;
    }
    // Reached for the system role, since the other two cases return. Attachments, status and item
    // id of the block are not carried over.
    ChatTimelineSystemBlock row;
    row.id = std::move(block.id);
    row.origin = origin;
    row.run_id = run_id;
    row.text = std::move(block.text);
    row.timestamp = block.timestamp;
    row.source_order = order;
    return {std::move(row)};
}

ChatTimelineBlock activity_row(ChatPresentationActivityBlock&& block, const std::optional<std::string>& run_id) {
    const bool live = run_id.has_value();
    ChatTimelineActivityBlock row;
    row.id = std::move(block.id);
    row.origin = live ? ChatTimelineBlockOrigin::Live : ChatTimelineBlockOrigin::Canonical;
    row.run_id = run_id;
    row.timestamp = block.timestamp;
    row.duration_ms = turn_duration(block.turn);
    // The turn's duration wins, even when it is 0; the activity's own stands in only when the turn
    // gives none.
    if (!row.duration_ms) row.duration_ms = block.activity.duration_ms;
    row.turn_metadata = block_turn_metadata(block.turn);
    row.activity = std::move(block.activity);
    row.source_order = row_source_order(block.source_order, live);
    return {std::move(row)};
}

// The keys under which two attachments are the same one.
std::tuple<std::string_view, contracts::ChatTimelineAttachmentKind, std::optional<std::string>> attachment_key(
    const contracts::ChatTimelineAttachment& attachment) {
    // An absent MIME type stays absent and so differs from an empty one, while " Image/PNG " and
    // "image/png" give the same key.
    std::optional<std::string> mime;
    if (attachment.mime_type) {
        mime = std::string(text::trim(*attachment.mime_type));
        for (auto& c : *mime) c = platform::text::ascii_lower(c);
    }
    // The path in the key is a view into the attachment, so the attachment must outlive the key.
    // Case still counts in paths.
    return {text::trim(attachment.path), attachment.kind, std::move(mime)};
}

} // namespace

ChatTimelineBlock ChatPresentationBlock::into_timeline_block(const std::optional<std::string>& run_id) && {
    if (auto* message = std::get_if<ChatPresentationMessageBlock>(&value)) return message_row(std::move(*message), run_id);
    return activity_row(std::get<ChatPresentationActivityBlock>(std::move(value)), run_id);
}

std::vector<ChatTimelineBlock> ChatPresentation::into_timeline_blocks(const std::optional<std::string>& run_id) && {
    std::vector<ChatTimelineBlock> rows;
    rows.reserve(blocks.size());
    for (auto& block : blocks) {
        // The filter has to look at the block before the conversion moves its contents out.
        if (passes_row_filter(block, run_id.has_value())) rows.push_back(std::move(block).into_timeline_block(run_id));
    }
    return rows;
}

std::optional<TurnMetadata> turn_metadata(const contracts::ChatTimelineTurn& turn) {
    if (text::is_blank(turn.turn_id)) return std::nullopt;
    // One of the two is enough, and the other is copied as it stands: a blank model with the
    // effort "high" still gives metadata.
    if (is_absent_or_blank(turn.model) && is_absent_or_blank(turn.reasoning_effort)) return std::nullopt;
    return TurnMetadata{turn.turn_id, turn.model, turn.reasoning_effort};
}

std::vector<ChatTimelineRowAttachment> timeline_attachments(std::string_view row_id,
                                                            const std::vector<contracts::ChatTimelineAttachment>& attachments) {
    std::vector<ChatTimelineRowAttachment> rows;
    // The call inside decltype is never run, so an empty attachment list is fine here.
    std::vector<decltype(attachment_key(attachments.front()))> seen;
    for (const auto& attachment : attachments) {
        auto key = attachment_key(attachment);
        // A linear search, so the cost grows with the square of the number of attachments. The
        // name, source and folder of a later duplicate are lost.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        // The number is the count of rows kept so far, so ids start at 0 and have no gaps: for row
        // "m1" with attachments A, A, B the ids are "att_m1_0" and "att_m1_1". The path is stored
        // untrimmed.
        rows.push_back({fmt::format("att_{}_{}", row_id, rows.size()), attachment.path, attachment.name, attachment.kind,
                        attachment.source, attachment.mime_type, attachment.display_folder});
    }
    return rows;
}

} // namespace tovalo::chat::presentation::models::blocks
