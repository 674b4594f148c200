// The presentation of a conversation: blocks that the builders fill and the
// merges fold, and their conversion into timeline rows.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/messages/message.hpp"
#include "chat/presentation/models/blocks/activity.hpp"
#include "chat/presentation/models/blocks/message_status.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::chat::presentation::models::blocks {

using timeline_blocks::ChatTimelineBlock;
using timeline_blocks::ChatTimelineRowAttachment;
using timeline_blocks::TurnMetadata;

enum class ChatPresentationMessageRole : std::uint8_t { User, AgentReply, System };

struct ChatPresentationMessageBlock {
    std::optional<contracts::ChatTimelineTurn> turn;
    contracts::TimelineSourceOrder source_order = contracts::TimelineSourceOrder::positioned(false, 0, 0);
    std::string id;
    std::string text;  // Markdown, workspace links already rewritten
    std::vector<contracts::ChatTimelineAttachment> attachments;
    std::optional<std::string> operation_id;
    std::optional<std::string> item_id;
    std::optional<messages::ChatPresentationMessage> session_message;  // a user message from another session
    std::optional<contracts::ChatAsyncAgentMessage> async_message;     // an agent reply that asks questions
    std::int64_t timestamp = 0;
    bool has_visible_text = false;
    ChatPresentationMessageRole role = ChatPresentationMessageRole::User;
    std::optional<ChatPresentationMessageStatus> status;

    bool operator==(const ChatPresentationMessageBlock&) const = default;
};

struct ChatPresentationActivityBlock {
    ChatPresentationActivity activity;
    std::optional<contracts::ChatTimelineTurn> turn;
    contracts::TimelineSourceOrder source_order = contracts::TimelineSourceOrder::positioned(false, 0, 0);
    std::string id;
    std::int64_t timestamp = 0;

    bool operator==(const ChatPresentationActivityBlock&) const = default;
};

struct ChatPresentationBlock {
    std::variant<ChatPresentationMessageBlock, ChatPresentationActivityBlock> value;

    // One row; with a run id a live row (a fresh live source order unless the
    // block's is live already), without one a saved-history row.
    ChatTimelineBlock into_timeline_block(const std::optional<std::string>& run_id) &&;

    bool operator==(const ChatPresentationBlock&) const = default;
};

struct ChatPresentation {
    std::vector<ChatPresentationBlock> blocks;  // display order

    // The blocks that the row filter lets through, converted in order.
    std::vector<ChatTimelineBlock> into_timeline_blocks(const std::optional<std::string>& run_id) &&;

    bool operator==(const ChatPresentation&) const = default;
};

// Present only for a non-blank turn id and a non-blank model or reasoning effort.
std::optional<TurnMetadata> turn_metadata(const contracts::ChatTimelineTurn& turn);

// Duplicates (same trimmed path, kind and ASCII-lower-cased trimmed MIME type)
// collapse into the first; the n-th kept one gets the id "att_{row id}_{n}".
std::vector<ChatTimelineRowAttachment> timeline_attachments(std::string_view row_id,
                                                            const std::vector<contracts::ChatTimelineAttachment>& attachments);

} // namespace tovalo::chat::presentation::models::blocks
