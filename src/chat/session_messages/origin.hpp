// Where a message that one session sent to another comes from. The origin is
// made once by the send, stored inside the recipient's outbox entry, read back
// with the outbox and compared with it, so equality covers every member.
#pragma once

#include "chat/outbox/model/records/enums.hpp"
#include "error/app_error.hpp"
#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::session_messages {

// A session taking part in a message, as agents and the interface see it.
struct ChatSessionPeer {
    std::string session_id;
    std::string title;
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;

    bool operator==(const ChatSessionPeer&) const = default;
};

enum class SessionMessageDelivery : std::uint8_t { Sent, NeedsApproval, Declined };
inline constexpr std::array<std::string_view, 3> kSessionMessageDeliveryNames{"sent", "needs-approval", "declined"};
constexpr std::string_view wire_name(SessionMessageDelivery v) {
    return kSessionMessageDeliveryNames[static_cast<std::size_t>(v)];
}

// The facts of a `chat_session_messages` row that come from the origin; the
// caller adds the operation, the recipient and the creation time.
struct SessionMessageRecord {
    std::string sender_session_id;
    std::string sender_call_id;
    std::optional<std::string> sender_run_id;
    std::string chain_id;
    std::optional<std::string> sender_thread_id;
    std::uint32_t hop = 1;
    SessionMessageDelivery delivery = SessionMessageDelivery::Sent;

    bool operator==(const SessionMessageRecord&) const = default;
};

struct SessionMessageOrigin {
    ChatSessionPeer sender;  // the sending (base) session
    std::string sender_call_id;
    std::optional<std::string> sender_run_id;
    // Set when the call came from an agent thread other than the session's own.
    std::optional<std::string> sender_thread_id;
    outbox::model::records::WorkspaceChatAccessMode sender_access_mode =
        outbox::model::records::WorkspaceChatAccessMode::ReadOnly;
    std::string sender_project_directory;
    std::string chain_id;
    std::uint32_t hop = 1;  // depth in the chain, 1 for the first message
    bool approved = false;  // the user approved delivery

    bool operator==(const SessionMessageOrigin&) const = default;

    // An object with exactly the members of the record (a repeated one is
    // refused by the parse), or an array of their values in declared order
    // ("approved" may be left out). Errors name the member.
    static Result<SessionMessageOrigin> deserialize_struct(const nlohmann::json& value);

    // The row facts; a held message (waiting for the user's approval) is
    // "needs-approval", any other "sent".
    SessionMessageRecord record(bool held) const;
};

// Generic JSON values only (sorted keys): absent run and thread ids are left
// out, "approved" is written only when true.
nlohmann::json to_json_value(const ChatSessionPeer& peer);
nlohmann::json to_json_value(const SessionMessageOrigin& origin);

// The same rules as the origin's reader, for a peer on its own.
Result<ChatSessionPeer> read_chat_session_peer(const nlohmann::json& value);

} // namespace tovalo::chat::session_messages
