// Timeline rows: what the interface and the remote API receive for one visible
// item of a conversation, in five types sharing one envelope (id, origin, run
// id, timestamp, source order).
#pragma once

#include "chat/approvals/permissions.hpp"
#include "chat/approvals/request_id.hpp"
#include "chat/contracts/attachment_kind.hpp"
#include "chat/contracts/timeline.hpp"
#include "chat/presentation/approval_kind.hpp"
#include "chat/presentation/messages/message.hpp"
#include "chat/presentation/models/blocks/activity.hpp"
#include "chat/presentation/models/blocks/message_status.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::chat::presentation::models::timeline_blocks {

using blocks::ChatPresentationActivity;
using blocks::ChatPresentationMessageStatus;
using contracts::TimelineSourceOrder;

// The values serve as indexes into the name table below, so both lists must keep the same order.
enum class ChatTimelineBlockOrigin : std::uint8_t { Canonical, Live };
inline constexpr std::array<std::string_view, 2> kChatTimelineBlockOriginNames{"canonical", "live"};

constexpr std::string_view wire_name(ChatTimelineBlockOrigin origin) {
    // The index is not checked: Live is 1 and reads "live", and a third enumerator would need a
    // third name before it could be written.
    return kChatTimelineBlockOriginNames[static_cast<std::size_t>(origin)];
}

// A file or similar item attached to a user or agent reply row. The first five members are always
// written, even when the strings are empty; the two optional ones are left out when absent.
struct ChatTimelineRowAttachment {
    std::string id;
    std::string path;
    std::string name;
    contracts::ChatTimelineAttachmentKind kind = contracts::ChatTimelineAttachmentKind::File;
    contracts::ChatTimelineAttachmentSource source = contracts::ChatTimelineAttachmentSource::File;
    std::optional<std::string> mime_type;
    std::optional<std::string> display_path;

    bool operator==(const ChatTimelineRowAttachment&) const = default;
};

// Carried by activity and agent reply rows. The turn id is always written, so a row without a
// known turn should hold no record rather than one with an empty id.
struct TurnMetadata {
    std::string turn_id;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;

    bool operator==(const TurnMetadata&) const = default;
};

// The approval request shown on an activity row.
struct ChatTimelineApproval {
    // A default-built approval holds integer id 0, which is written like any other id, so whoever
    // fills the record has to set it.
    approvals::models::ChatApprovalRequestId request_id = approvals::models::ChatApprovalRequestId::integer(0);
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    ChatTimelineApprovalKind kind = ChatTimelineApprovalKind::CommandExecution;
    ChatTimelineApprovalStatus status = ChatTimelineApprovalStatus::Pending;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> environment_id;
    std::optional<std::string> reason;
    std::optional<std::string> grant_root;
    std::optional<std::string> network_host;
    std::optional<std::string> network_protocol;
    // Kept as a record and turned into JSON only when the approval is written.
    std::optional<approvals::permissions::ChatApprovalPermissions> permissions;
    std::optional<std::string> broad_access_rule;
    std::vector<std::string> available_decisions;  // decision wire names, in the request's order

    // The order of available_decisions counts: the same decisions listed differently make two
    // approvals unequal.
    bool operator==(const ChatTimelineApproval&) const = default;
};

// The row structs must all name id, origin, run_id, timestamp and source_order alike, because the
// accessors of ChatTimelineBlock read them through one generic lambda for all types.
struct ChatTimelineUserBlock {
    std::string id;
    ChatTimelineBlockOrigin origin = ChatTimelineBlockOrigin::Canonical;
    std::optional<std::string> run_id;
    std::string text;
    std::int64_t timestamp = 0;
    std::vector<ChatTimelineRowAttachment> attachments;
    // Optional here, so a user row may be written without a status; an agent reply has one at all
    // times.
    std::optional<ChatPresentationMessageStatus> status;
    std::optional<std::string> operation_id;
    std::optional<std::string> title;  // present exactly when `message` is
    std::optional<messages::ChatPresentationMessage> message;
    // Rows left at this default tie on source order, so at equal timestamps they sort by type name
    // and then id: user rows "a" and "b" at time 5 come out as "a", "b".
    TimelineSourceOrder source_order = TimelineSourceOrder::positioned(false, 0, 0);
    std::optional<std::string> item_id;  // never written

    // Compares item_id too, so two rows can be unequal although their JSON is the same.
    bool operator==(const ChatTimelineUserBlock&) const = default;
};

struct ChatTimelineSystemBlock {
    std::string id;
    ChatTimelineBlockOrigin origin = ChatTimelineBlockOrigin::Canonical;
    std::optional<std::string> run_id;
    std::string text;
    std::int64_t timestamp = 0;
    TimelineSourceOrder source_order = TimelineSourceOrder::positioned(false, 0, 0);

    bool operator==(const ChatTimelineSystemBlock&) const = default;
};

// The one row type that can hold an approval, and the one that fill_missing_envelope_from works
// on.
struct ChatTimelineActivityBlock {
    std::string id;
    ChatTimelineBlockOrigin origin = ChatTimelineBlockOrigin::Canonical;
    std::optional<std::string> run_id;
    std::int64_t timestamp = 0;
    // None means no duration is known, which differs from 0: only none is filled from another row.
    std::optional<std::int64_t> duration_ms;
    std::optional<TurnMetadata> turn_metadata;
    std::optional<ChatTimelineApproval> approval;
    ChatPresentationActivity activity;
    TimelineSourceOrder source_order = TimelineSourceOrder::positioned(false, 0, 0);

    bool operator==(const ChatTimelineActivityBlock&) const = default;
};

struct ChatTimelineAgentReplyBlock {
    std::string id;
    ChatTimelineBlockOrigin origin = ChatTimelineBlockOrigin::Canonical;
    std::optional<std::string> run_id;
    std::string text;
    // Stored as given and not worked out from text when the row is written, so a producer that
    // changes the text must update this flag as well.
    bool has_visible_text = false;
    std::int64_t timestamp = 0;
    std::vector<ChatTimelineRowAttachment> attachments;
    ChatPresentationMessageStatus status = ChatPresentationMessageStatus::Sent;
    std::optional<contracts::ChatAgentMessageDelivery> delivery;
    std::vector<contracts::ChatAgentQuestion> questions;
    std::optional<TurnMetadata> turn_metadata;
    TimelineSourceOrder source_order = TimelineSourceOrder::positioned(false, 0, 0);
    std::optional<std::string> item_id;  // never written

    bool operator==(const ChatTimelineAgentReplyBlock&) const = default;
};

// The live status line of a running turn.
struct ChatTimelineThinkingBlock {
    std::string id;
    // Live by default, while the other row types start as Canonical.
    ChatTimelineBlockOrigin origin = ChatTimelineBlockOrigin::Live;
    std::optional<std::string> run_id;
    std::int64_t timestamp = 0;
    // Not used for sorting, which looks at timestamp; the two can differ.
    std::int64_t started_at = 0;
    std::optional<std::string> phase_label;
    std::optional<std::int64_t> latest_activity_at;
    TimelineSourceOrder source_order = TimelineSourceOrder::positioned(false, 0, 0);

    bool operator==(const ChatTimelineThinkingBlock&) const = default;
};

// One row of any type. The order of the alternatives is part of the contract, since type() turns
// the index into a name. A default-built block holds the first alternative, an empty user row.
struct ChatTimelineBlock {
    std::variant<ChatTimelineUserBlock, ChatTimelineSystemBlock, ChatTimelineActivityBlock,
                 ChatTimelineAgentReplyBlock, ChatTimelineThinkingBlock>
        value;

    // The envelope, whatever the type.
    std::string_view type() const;  // "user", "system", "activity", "agent-reply", "thinking"
    // The reference points into this block, so it must not outlive the block or an assignment to
    // value. The same holds for source_order() and run_id().
    const std::string& id() const;
    std::int64_t timestamp() const;
    const TimelineSourceOrder& source_order() const;
    const std::optional<std::string>& run_id() const;
    ChatTimelineBlockOrigin origin() const;

    // Between two activity rows only: each of run id, duration, turn metadata
    // and approval that this row lacks is copied from `other`; nothing this
    // row has is replaced. Rows of other types are left alone.
    void fill_missing_envelope_from(const ChatTimelineBlock& other);

    // Rows of different types are never equal, even when their envelopes match.
    bool operator==(const ChatTimelineBlock&) const = default;
};

// "type" first, then the record's members; absent members and empty marked
// lists left out.
std::string to_json_text(const ChatTimelineBlock& block);
// nlohmann::json sorts object keys, so this tree has the same members but not "type" first.
nlohmann::json to_json_value(const ChatTimelineBlock& block);
// Keeps the members in the order in which they were added, for callers that go on to write text.
nlohmann::ordered_json to_ordered_json(const ChatTimelineBlock& block);
std::string to_json_text(const ChatTimelineRowAttachment& attachment);
nlohmann::json to_json_value(const ChatTimelineRowAttachment& attachment);
std::string to_json_text(const TurnMetadata& metadata);
nlohmann::json to_json_value(const TurnMetadata& metadata);
std::string to_json_text(const ChatTimelineApproval& approval);
nlohmann::json to_json_value(const ChatTimelineApproval& approval);

} // namespace tovalo::chat::presentation::models::timeline_blocks
