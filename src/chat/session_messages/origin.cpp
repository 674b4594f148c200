/*
 * Turns an origin into JSON for the outbox entry and back, and picks out the facts of it that go
 * into a database row. Reading and writing mirror each other: a member left out on writing reads
 * back as empty or as its default, so an origin survives the round trip equal to itself. On
 * reading, the first member that fails ends the read through `TRY`, so no half-filled origin gets
 * out.
 */
#include "chat/session_messages/origin.hpp"

#include "chat/outbox/model/records/json_support.hpp"
#include "platform/json/json.hpp"

#include <array>

namespace tovalo::chat::session_messages {

namespace {

namespace support = outbox::model::records::json_support;
using platform::json::Json;
using platform::json::ObjectReader;

// The order in both lists counts, because a record given as an array is matched by position; a new
// member has to be placed with that in mind.
constexpr std::array<std::string_view, 3> kPeerFields{"sessionId", "title", "agent"};
constexpr std::array<std::string_view, 9> kOriginFields{
    "sender",           "senderCallId",           "senderRunId", "senderThreadId", "senderAccessMode",
    "senderProjectDirectory", "chainId",          "hop",         "approved"};

} // namespace

Result<ChatSessionPeer> read_chat_session_peer(const Json& value) {
    const auto r = TRY(ObjectReader::open_record(value, "struct ChatSessionPeer", kPeerFields));
    TRY(r.refuse_unknown(kPeerFields));
    ChatSessionPeer peer;
    peer.session_id = TRY(support::member(r, "sessionId", platform::json::read_string));
    peer.title = TRY(support::member(r, "title", platform::json::read_string));
    peer.agent = TRY(support::member(r, "agent", runtime::read_chat_agent));
    return peer;
}

Result<SessionMessageOrigin> SessionMessageOrigin::deserialize_struct(const Json& value) {
    // Eight of the nine values are enough for the array form, which is why the one member with a
    // default, "approved", must stay last in the list.
    const auto r = TRY(ObjectReader::open_record(value, "struct SessionMessageOrigin", kOriginFields,
                                                 kOriginFields.size() - 1));
    TRY(r.refuse_unknown(kOriginFields));
    SessionMessageOrigin origin;
    origin.sender = TRY(support::member(r, "sender", read_chat_session_peer));
    origin.sender_call_id = TRY(support::member(r, "senderCallId", platform::json::read_string));
    origin.sender_run_id = TRY(support::optional_member(r, "senderRunId", platform::json::read_string));
    origin.sender_thread_id = TRY(support::optional_member(r, "senderThreadId", platform::json::read_string));
    origin.sender_access_mode =
        TRY(support::member(r, "senderAccessMode", outbox::model::records::read_workspace_chat_access_mode));
    origin.sender_project_directory =
        TRY(support::member(r, "senderProjectDirectory", platform::json::read_string));
    origin.chain_id = TRY(support::member(r, "chainId", platform::json::read_string));
    origin.hop = TRY(support::member(r, "hop", platform::json::read_u32));
    origin.approved = TRY(support::defaulted_member(r, "approved", platform::json::read_bool, false));
    return origin;
}

// The title, agent, access mode, project directory and `approved` stay behind in the origin.
// `Declined` never comes out of here, since `held` chooses between the other two states.
SessionMessageRecord SessionMessageOrigin::record(bool held) const {
    return SessionMessageRecord{
        .sender_session_id = sender.session_id,
        .sender_call_id = sender_call_id,
        .sender_run_id = sender_run_id,
        .chain_id = chain_id,
        .sender_thread_id = sender_thread_id,
        .hop = hop,
        .delivery = held ? SessionMessageDelivery::NeedsApproval : SessionMessageDelivery::Sent,
    };
}

Json to_json_value(const ChatSessionPeer& peer) {
    Json out = Json::object();
    out["sessionId"] = peer.session_id;
    out["title"] = peer.title;
    out["agent"] = runtime::wire_name(peer.agent);
    return out;
}

Json to_json_value(const SessionMessageOrigin& origin) {
    Json out = Json::object();
    out["sender"] = to_json_value(origin.sender);
    out["senderCallId"] = origin.sender_call_id;
    support::put_optional(out, "senderRunId", origin.sender_run_id);
    support::put_optional(out, "senderThreadId", origin.sender_thread_id);
    out["senderAccessMode"] = outbox::model::records::wire_name(origin.sender_access_mode);
    out["senderProjectDirectory"] = origin.sender_project_directory;
    out["chainId"] = origin.chain_id;
    out["hop"] = origin.hop;
    // False is left out and the reader's default restores it, so an origin written without the
    // member still compares equal once read.
    if (origin.approved) out["approved"] = true;
    return out;
}

} // namespace tovalo::chat::session_messages
