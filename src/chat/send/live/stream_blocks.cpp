/*
 * Turns timeline entries into live stream rows, in the order of the entries. Each entry first gets
 * its source order, then the run id is checked, and then the entry takes one of two ways: an agent
 * reply is assembled here as a single message block, and the other kinds go through the shared
 * presentation builder. Both ways append to the same vector.
 */
#include "chat/send/live/stream_blocks.hpp"

#include "chat/presentation/models/blocks/blocks.hpp"
#include "chat/presentation/models/builders/build_chat_presentation.hpp"
#include "chat/presentation/models/timeline_blocks/source.hpp"
#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::chat::send::live::stream_blocks {

namespace {

namespace pm = presentation::models;
using contracts::ChatTimelineEntry;
using contracts::ChatTimelineEntryKind;

// Only FromText looks at the text. The other two values override it, so a blank reply can count as
// visible and one with words as hidden.
bool reply_text_is_visible(const std::string& text, ReplyTextVisibility visibility) {
    switch (visibility) {
    case ReplyTextVisibility::Visible: return true;
    case ReplyTextVisibility::Hidden: return false;
    case ReplyTextVisibility::FromText: return !utils::text::is_blank(text);
    }
    return false;
}

void reply_rows(ChatTimelineEntry entry, const std::string& run_id, const std::optional<std::string>& project_directory,
                ReplyTextVisibility visibility, std::vector<ChatTimelineBlock>& out) {
    // Must be worked out before entry.text is moved into the block below.
    const bool visible = reply_text_is_visible(entry.text, visibility);
    auto attachments = pm::builders::attachments_with_display_folder(
        entry.attachments.value_or(std::vector<contracts::ChatTimelineAttachment>{}), project_directory);
    // Hidden text alone does not drop a reply: with one attachment it still gives a row, which
    // carries the text and has has_visible_text set to false.
    if (!visible && attachments.empty()) return;
    pm::blocks::ChatPresentationMessageBlock reply;
    reply.turn = std::move(entry.turn);
    reply.source_order = entry.source_order;
    reply.id = std::move(entry.id);
    reply.text = std::move(entry.text);
    reply.attachments = std::move(attachments);
    reply.item_id = std::move(entry.item_id);
    reply.async_message = std::move(entry.async_message);
    reply.timestamp = entry.timestamp;
    reply.has_visible_text = visible;
    reply.role = pm::blocks::ChatPresentationMessageRole::AgentReply;
    reply.status = pm::blocks::ChatPresentationMessageStatus::Sent;
    out.push_back(pm::blocks::ChatPresentationBlock{std::move(reply)}.into_timeline_block(run_id));
}

void entry_rows(const ChatTimelineEntry& entry, const std::string& run_id,
                const std::optional<std::string>& project_directory, std::vector<ChatTimelineBlock>& out) {
    std::optional<std::string> operation;
    // A blank id counts as none, and the user row then keeps what the builder gave it. An id such
    // as " op-7 " is written as "op-7".
    if (entry.operation_id && !utils::text::is_blank(*entry.operation_id)) {
        operation = std::string(utils::text::trim(*entry.operation_id));
    }
    for (auto& block : pm::builders::build_entry_presentation_blocks(entry, project_directory)) {
        auto row = std::move(block).into_timeline_block(run_id);
        if (operation) {
            if (auto* user = std::get_if<pm::timeline_blocks::ChatTimelineUserBlock>(&row.value)) {
                user->operation_id = operation;
            }
        }
        out.push_back(std::move(row));
    }
}

} // namespace

std::vector<ChatTimelineBlock> build_stream_timeline_blocks_for_entries(
    std::string_view run_id, std::vector<ChatTimelineEntry> entries,
    const std::optional<std::string>& project_directory, ReplyTextVisibility visibility) {
    std::vector<ChatTimelineBlock> out;
    for (auto& entry : entries) {
        // An entry that is already live keeps its order. The order is given before the run id is
        // checked, so a rejected entry uses one up too.
        if (!entry.source_order.is_live()) entry.source_order = contracts::TimelineSourceOrder::next_live();
        // The rows carry the id returned here, not the raw run_id.
        auto trimmed = pm::timeline_blocks::live_timeline_run_id(run_id);
        if (!trimmed) {
            LOG_ERROR(kStreamBlocksLogTarget, "Rejecting live timeline blocks: {}", trimmed.error().display());
            continue;
        }
        if (entry.kind == ChatTimelineEntryKind::AgentReply) {
            reply_rows(std::move(entry), *trimmed, project_directory, visibility, out);
        } else {
            entry_rows(entry, *trimmed, project_directory, out);
        }
    }
    return out;
}

} // namespace tovalo::chat::send::live::stream_blocks
