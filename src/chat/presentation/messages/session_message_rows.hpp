// Rows of messages between sessions and between agents: who talked to whom,
// whether it got through and where to open it, built from an inter-agent
// message of an activity, the send-message tool's result or a message received
// from another session; and the correction of built rows from the stored
// delivery state of a sent message.
#pragma once

#include "chat/contracts/inter_agent_message.hpp"
#include "chat/presentation/messages/message.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "chat/session_messages/origin.hpp"
#include "chat/session_messages/tool/sent_session_message.hpp"
#include "db_utils/settings_repository.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::messages {

inline constexpr std::string_view kThisSession = "This session";
inline constexpr std::string_view kThisAgent = "This agent";
inline constexpr std::string_view kNoReason = "The agent gave no reason.";
inline constexpr std::string_view kRemovedFromQueue = "The user removed the message from the queue.";
inline constexpr std::size_t kReasonMaxChars = 220;

// The title trimmed of white space, or "Untitled session" when nothing is left.
std::string session_title(std::string_view title);

// The first non-blank line without backticks, at most 220 characters (a longer
// one cut and ended with "…"); "The agent gave no reason." when nothing is left.
std::string reason_words(const std::optional<std::string>& reason);

// The pieces between "_" and "-" of the last non-empty "/" segment.
std::vector<std::string> agent_path_words(std::string_view path);

ChatPresentationMessage agent_message(const contracts::ChatTimelineInterAgentMessage& message);

ChatPresentationMessage sent_session_message(const session_messages::tool::SentSessionMessage& sent,
                                             const std::optional<std::string>& call_id);

// Without an operation id the row has no link: the outbox shows a queued
// message from another session before it has a place on the timeline.
ChatPresentationMessage received_session_message(const session_messages::ChatSessionPeer& sender,
                                                 const std::optional<std::string>& operation_id = std::nullopt);

// The stored facts of a sent session message, ready to put on a built row.
struct StoredSend {
    std::optional<std::string> failure_reason;
    ChatPresentationMessageDelivery delivery = ChatPresentationMessageDelivery::Sent;
    std::optional<ChatPresentationMessageLink> link;
    std::string from;  // "This session" or "This agent"

    bool operator==(const StoredSend&) const = default;

    // None while the stored message has no known delivery state.
    static std::optional<StoredSend> of(const db_utils::StoredSessionMessage& stored);
};

// "This session" when the message was not sent from an agent thread, else "This agent".
std::string stored_sender_name(const db_utils::StoredSessionMessage& stored);

// Puts the stored facts on an activity row's JSON ("message", "display"
// "signal", "status"); true when anything changed.
bool follow_stored_send_on_wire(nlohmann::json& activity, const db_utils::StoredSessionMessage& stored);

// The activity's tool call id when the row is an activity row whose message
// was sent to a session; none for every other row.
std::optional<std::string> sent_session_message_call(const models::timeline_blocks::ChatTimelineBlock& block);
// The row's operation id when the row is a user row whose message was received
// from a session; none for every other row.
std::optional<std::string> received_session_message_operation(const models::timeline_blocks::ChatTimelineBlock& block);

// With a value the member is inserted or replaced; without, removed.
void set_or_remove(nlohmann::json& object, std::string_view key, std::optional<nlohmann::json> value);

} // namespace tovalo::chat::presentation::messages
