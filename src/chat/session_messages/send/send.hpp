// The send of a message from one session's agent to another session: the call
// is checked, both sessions are found, a second message from the same tool
// call is refused, the message's place in its chain is worked out, the
// recipient policy decides whether the user must approve it, and it is queued
// in the recipient's outbox as an ordinary operation. Nothing is written
// before the submission, so a refused send leaves no trace.
#pragma once

#include "chat/outbox/model/records/requests.hpp"
#include "chat/session_messages/origin.hpp"
#include "chat/session_messages/send/outcome.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::session_messages::send {

inline constexpr std::string_view kQueueIdPrefix = "session-message-queue-";

inline constexpr std::string_view kNoRecipient = "The message names no recipient session.";
inline constexpr std::string_view kUnknownRecipient = "No Tovalo session has the id '{}'.";
inline constexpr std::string_view kFindSessionId =
    "Use the maintain_sessions tool with listSessions to find the session id.";
inline constexpr std::string_view kNoText = "The message has no text.";
inline constexpr std::string_view kSendCompleteMessage = "Send the complete message in `message`.";
inline constexpr std::string_view kToItself = "A session cannot send a message to itself.";
inline constexpr std::string_view kSenderGone = "The session that sends this message no longer exists.";
inline constexpr std::string_view kOtherRecipient = "This tool call already sent a message to a different session.";
inline constexpr std::string_view kNotRunning = "A session message can only be sent while this session runs.";
inline constexpr std::string_view kRunAccessUnknown = "The access of the sending turn could not be confirmed.";
inline constexpr std::string_view kRetryAfterStart = "Try again after the turn starts.";
inline constexpr std::string_view kNotQueued = "The message could not be queued: {}";

using SendOutcome = std::expected<SessionMessageReceipt, SessionMessageFailure>;

struct ChainPlace {
    std::string chain_id;
    std::uint32_t hop = 1;

    bool operator==(const ChainPlace&) const = default;
};

// `sender_session_id` owns the calling agent; `run_id` is its active run and
// `agent_thread` the agent thread that called, when it is not the session's own.
platform::async::Task<SendOutcome> send(std::shared_ptr<platform::shell::AppHandle> app, std::string sender_session_id,
                                        std::string call_id, std::optional<std::string> run_id,
                                        std::optional<std::string> agent_thread, nlohmann::json arguments);

// None when no row has the id; a failure with the storage error's text.
platform::async::Task<std::expected<std::optional<runtime::Session>, SessionMessageFailure>> load_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

ChatSessionPeer peer(const runtime::Session& session);

// The stored hop taken as an unsigned 32-bit value (the largest for a negative
// or larger one), plus one, saturating.
std::uint32_t next_hop(std::int64_t stored_hop);

// A held message, or one for an idle recipient, waits in the queue; a free one
// for a running recipient steers that run. `now_ms` stamps both times.
outbox::model::records::WorkspaceChatOutboxSubmitRequest outbox_request(const runtime::Session& recipient,
                                                                         const SessionMessageOrigin& origin,
                                                                         std::string_view message, bool held,
                                                                         std::optional<std::string> recipient_run_id,
                                                                         std::int64_t now_ms);

} // namespace tovalo::chat::session_messages::send
