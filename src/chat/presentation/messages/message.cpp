/*
 * Turns the facts of a message, with its nested peer and link, into JSON, and words its title and
 * its delivery signal. The build templates name the wire keys once for whichever JSON type they
 * are instantiated with; to_ordered_json uses them with the ordered type, where the order of the
 * assignments becomes the order of the keys. Moving an assignment therefore changes the output.
 */
#include "chat/presentation/messages/message.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>

namespace tovalo::chat::presentation::messages {

namespace {

using contracts::writer::put_optional;
using platform::json::Json;
using platform::json::OrderedJson;

template <class J>
J build(const ChatPresentationMessagePeer& peer) {
    J out = J::object();
    out["kind"] = wire_name(peer.kind);
    if (peer.agent) out["agent"] = runtime::wire_name(*peer.agent);
    return out;
}

template <class J>
J build(const ChatPresentationMessageLink& link) {
    J out = J::object();
    put_optional(out, "appSessionId", link.app_session_id);
    put_optional(out, "threadId", link.thread_id);
    out["anchor"] = link.anchor;
    return out;
}

// The keys "from", "delivery", "failureReason" and "link" are also written by name in
// follow_stored_send_on_wire, so a key renamed here must be renamed there too.
template <class J>
J build(const ChatPresentationMessage& message) {
    J out = J::object();
    out["direction"] = contracts::to_string(message.direction);
    out["kind"] = contracts::to_string(message.kind);
    out["from"] = message.from;
    out["to"] = message.to;
    out["peer"] = build<J>(message.peer);
    put_optional(out, "preview", message.preview);
    if (message.delivery) out["delivery"] = wire_name(*message.delivery);
    put_optional(out, "failureReason", message.failure_reason);
    if (message.link) out["link"] = build<J>(*message.link);
    return out;
}

} // namespace

// Direction is tested before kind, so a sent task addressed to Codex reads "Message to Codex"; the
// "Task" wording is for received messages alone.
std::string ChatPresentationMessage::title() const {
    if (direction == contracts::ChatMessageDirection::Sent) return fmt::format("Message to {}", to);
    if (kind == contracts::ChatInterAgentMessageKind::Task) return fmt::format("Task from {}", from);
    return fmt::format("Message from {}", from);
}

std::optional<std::string> ChatPresentationMessage::signal() const {
    if (!delivery) return std::nullopt;
    switch (*delivery) {
    case ChatPresentationMessageDelivery::Sent: return "Sent";
    case ChatPresentationMessageDelivery::NeedsApproval: return "Needs approval";
    case ChatPresentationMessageDelivery::NotSent: return "Not sent";
    }
    // Reached only with a value outside the three enumerators. The switch has no default, so a
    // compiler can warn when a new enumerator is not handled.
    return std::nullopt;
}

TOVALO_CHAT_RECORD_WRITERS(ChatPresentationMessagePeer)
TOVALO_CHAT_RECORD_WRITERS(ChatPresentationMessageLink)
TOVALO_CHAT_RECORD_WRITERS(ChatPresentationMessage)

OrderedJson to_ordered_json(const ChatPresentationMessagePeer& peer) { return build<OrderedJson>(peer); }
OrderedJson to_ordered_json(const ChatPresentationMessageLink& link) { return build<OrderedJson>(link); }
OrderedJson to_ordered_json(const ChatPresentationMessage& message) { return build<OrderedJson>(message); }

} // namespace tovalo::chat::presentation::messages
