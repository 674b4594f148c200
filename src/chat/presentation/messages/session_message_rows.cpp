/*
 * Builds the message facts shown on timeline rows from three sources: messages between agents,
 * sends made with the session message tool, and messages received from another session. Each
 * builder settles the two names, the peer, the delivery and a link whose anchor token opens the
 * other end of the exchange; none of them fills the preview. A send can be decided after its row
 * was built, so StoredSend::of maps the stored record to the same facts and
 * follow_stored_send_on_wire writes them into a row that is already JSON. The two lookups near the
 * end go the other way, from a row to the id that ties it to its message.
 */
#include "chat/presentation/messages/session_message_rows.hpp"

#include "chat/presentation/messages/anchor/anchor.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace tovalo::chat::presentation::messages {

namespace {

using anchor::ChatTimelineAnchor;
using contracts::ChatMessageDirection;

// A blank name counts as a missing one, so the value_or defaults in peer_facts apply to both.
std::optional<std::string> trimmed_name(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto trimmed = utils::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The path "/root/code_review" gives the words "code" and "review" and so the name "Code review".
// An empty path has no words and gets the general name.
std::string codex_agent_name(std::string_view path) {
    std::string joined;
    for (const auto& word : agent_path_words(path)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    const auto trimmed = utils::text::trim(joined);
    if (trimmed.empty()) return "Codex agent";
    return utils::text::upper_case_first(trimmed);
}

struct PeerFacts {
    std::string name;
    ChatPresentationMessagePeer peer;
};

// Maps each kind of peer to its display name and its wire peer. The last branch takes whatever
// alternative is left as a Claude session and reads its title, so a new alternative needs its own
// branch before it.
PeerFacts peer_facts(const contracts::ChatMessagePeer& peer) {
    using P = contracts::ChatMessagePeer;
    const auto agent = [](runtime::ChatAgent a) {
        return ChatPresentationMessagePeer{ChatPresentationMessagePeerKind::Agent, a};
    };
    return std::visit(
        [&](const auto& v) -> PeerFacts {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, P::Codex>) {
                return {"Codex", agent(runtime::ChatAgent::Codex)};
            } else if constexpr (std::is_same_v<T, P::CodexAgent>) {
                return {codex_agent_name(v.path), agent(runtime::ChatAgent::Codex)};
            } else if constexpr (std::is_same_v<T, P::Claude>) {
                return {"Claude", agent(runtime::ChatAgent::Claude)};
            } else if constexpr (std::is_same_v<T, P::ClaudeSubagent>) {
                return {trimmed_name(v.name).value_or("Subagent"), agent(runtime::ChatAgent::Claude)};
            } else {
                return {trimmed_name(v.title).value_or("Another Claude session"),
                        ChatPresentationMessagePeer{ChatPresentationMessagePeerKind::Session,
                                                    runtime::ChatAgent::Claude}};
            }
        },
        peer.value);
}

// The side of the anchor matters: After opens at the first row from that time on, Before at the
// last row up to it. The remaining alternative also uses Before but names no thread. None of these
// links carries a session id.
ChatPresentationMessageLink agent_link(const contracts::ChatInterAgentLink& link) {
    using L = contracts::ChatInterAgentLink;
    return std::visit(
        [](const auto& v) -> ChatPresentationMessageLink {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, L::AfterInThread>) {
                return {std::nullopt, v.thread_id, ChatTimelineAnchor{ChatTimelineAnchor::After{v.at}}.encode()};
            } else if constexpr (std::is_same_v<T, L::BeforeInThread>) {
                return {std::nullopt, v.thread_id, ChatTimelineAnchor{ChatTimelineAnchor::Before{v.at}}.encode()};
            } else {
                return {std::nullopt, std::nullopt, ChatTimelineAnchor{ChatTimelineAnchor::Before{v.at}}.encode()};
            }
        },
        link.value);
}

// The link names the recipient's session, and its anchor carries the call id of the send, by which
// the row is found there.
ChatPresentationMessageLink sent_link(std::string app_session_id, std::string call) {
    return {std::move(app_session_id), std::nullopt,
            ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{std::move(call)}}.encode()};
}

} // namespace

std::string session_title(std::string_view title) {
    const auto trimmed = utils::text::trim(title);
    return trimmed.empty() ? std::string("Untitled session") : std::string(trimmed);
}

// Takes the first line that is not blank, drops its backticks and limits its length. "\n`git push`
// failed\nhint" gives "git push failed". A missing or blank reason gives kNoReason, and so does a
// first line made only of backticks: later lines are not tried.
std::string reason_words(const std::optional<std::string>& reason) {
    if (!reason) return std::string(kNoReason);
    std::string_view rest = *reason;
    std::optional<std::string_view> first;
    while (!first) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // Lines are split at "\n" only, so the "\r" of a Windows line end is removed here.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utils::text::is_blank(line)) first = utils::text::trim(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (!first) return std::string(kNoReason);
    std::string without_ticks;
    for (const char c : *first) {
        if (c != '`') without_ticks += c;
    }
    // Trimmed a second time because removing a backtick can expose a space that it enclosed.
    const auto words = utils::text::trim(without_ticks);
    if (words.empty()) return std::string(kNoReason);
    const auto head = utils::text::first_chars(words, kReasonMaxChars);
    // The head is a prefix of the words, so equal byte sizes mean that nothing was cut. The
    // ellipsis comes on top of kReasonMaxChars, whereas preview_line counts it within its limit.
    if (head.size() == words.size()) return std::string(words);
    return fmt::format("{}…", utils::text::trim_end(head));
}

// Splits the last non-empty segment of the path at "_" and "-". For "a/b_c/" the empty part after
// the final slash is passed over and "b_c" gives "b" and "c". Repeated separators produce no empty
// words.
std::vector<std::string> agent_path_words(std::string_view path) {
    // Stays the whole path when no segment is found, so "/" yields the single word "/".
    std::string_view segment = path;
    for (std::string_view rest = path; !rest.empty();) {
        const auto slash = rest.rfind('/');
        const auto last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (!last.empty()) {
            segment = last;
            break;
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(0, slash);
    }
    std::vector<std::string> words;
    std::string word;
    for (const char c : segment) {
        if (c == '_' || c == '-') {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The local side is named by whether an agent or the session itself took part, and the direction
// decides which of the two names is the sender.
ChatPresentationMessage agent_message(const contracts::ChatTimelineInterAgentMessage& message) {
    const std::string local(message.local_agent ? kThisAgent : kThisSession);
    auto facts = peer_facts(message.peer);
    ChatPresentationMessage out;
    out.direction = message.direction;
    out.kind = message.kind;
    if (message.direction == ChatMessageDirection::Sent) {
        out.from = local;
        out.to = std::move(facts.name);
    } else {
        out.from = std::move(facts.name);
        out.to = local;
    }
    out.peer = facts.peer;
    // Without a delivery both the delivery and the failure reason stay empty, and signal() then
    // gives nothing. Any delivery other than NotSent counts as sent.
    if (message.delivery) {
        if (const auto* not_sent = std::get_if<contracts::ChatInterAgentDelivery::NotSent>(&message.delivery->value)) {
            out.delivery = ChatPresentationMessageDelivery::NotSent;
            out.failure_reason = reason_words(not_sent->reason);
        } else {
            out.delivery = ChatPresentationMessageDelivery::Sent;
        }
    }
    if (message.link) out.link = agent_link(*message.link);
    return out;
}

ChatPresentationMessage sent_session_message(const session_messages::tool::SentSessionMessage& sent,
                                             const std::optional<std::string>& call_id) {
    using Sent = session_messages::tool::SentSessionMessage;
    ChatPresentationMessage out;
    if (std::holds_alternative<Sent::Sent>(sent.outcome)) {
        out.delivery = ChatPresentationMessageDelivery::Sent;
    } else if (std::holds_alternative<Sent::AwaitingApproval>(sent.outcome)) {
        out.delivery = ChatPresentationMessageDelivery::NeedsApproval;
    } else {
        out.delivery = ChatPresentationMessageDelivery::NotSent;
        // std::get throws if the outcome holds anything but Failed, so a new outcome needs a
        // branch of its own above.
        out.failure_reason = reason_words(std::get<Sent::Failed>(sent.outcome).reason);
    }
    out.direction = ChatMessageDirection::Sent;
    out.kind = contracts::ChatInterAgentMessageKind::Message;
    out.from = kThisSession;
    if (sent.recipient) {
        out.to = session_title(sent.recipient->title);
        out.peer = ChatPresentationMessagePeer{ChatPresentationMessagePeerKind::Session, sent.recipient->agent};
    } else {
        out.to = "Unknown session";
        out.peer = ChatPresentationMessagePeer{ChatPresentationMessagePeerKind::Session, std::nullopt};
    }
    // A link needs all three: a message that got through, the call id for the anchor and a known
    // recipient for the session id. One that awaits approval or failed gets no link.
    if (out.delivery == ChatPresentationMessageDelivery::Sent && call_id && sent.recipient) {
        out.link = sent_link(sent.recipient->session_id, *call_id);
    }
    return out;
}

// The link leads back to the sender's session, to the activity that sent the message, and is left
// out without an operation id. The delivery stays empty, so a received message shows no signal.
ChatPresentationMessage received_session_message(const session_messages::ChatSessionPeer& sender,
                                                 const std::optional<std::string>& operation_id) {
    ChatPresentationMessage message;
    message.direction = ChatMessageDirection::Received;
    message.kind = contracts::ChatInterAgentMessageKind::Message;
    message.from = session_title(sender.title);
    message.to = kThisSession;
    message.peer = ChatPresentationMessagePeer{ChatPresentationMessagePeerKind::Session, sender.agent};
    if (operation_id) {
        message.link = ChatPresentationMessageLink{
            sender.session_id, std::nullopt,
            ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{*operation_id}}.encode()};
    }
    return message;
}

std::string stored_sender_name(const db_utils::StoredSessionMessage& stored) {
    return std::string(stored.sender_thread_id ? kThisAgent : kThisSession);
}

// Nothing is returned while the record has no delivery, which tells the caller to leave the
// outcome on the row as it is. Only a sent message gets a link, and a declined one becomes NotSent
// with a fixed reason.
std::optional<StoredSend> StoredSend::of(const db_utils::StoredSessionMessage& stored) {
    if (!stored.delivery) return std::nullopt;
    StoredSend send;
    send.from = stored_sender_name(stored);
    switch (*stored.delivery) {
    case db_utils::SessionMessageDelivery::Sent:
        send.delivery = ChatPresentationMessageDelivery::Sent;
        send.link = sent_link(stored.recipient_session_id, stored.sender_call_id);
        break;
    case db_utils::SessionMessageDelivery::NeedsApproval:
        send.delivery = ChatPresentationMessageDelivery::NeedsApproval;
        break;
    case db_utils::SessionMessageDelivery::Declined:
        send.delivery = ChatPresentationMessageDelivery::NotSent;
        send.failure_reason = std::string(kRemovedFromQueue);
        break;
    }
    return send;
}

namespace {

// The peer kind is checked as well as the direction, because messages between agents use the same
// structure and must not be taken for session messages.
bool is_session_peer_message(const std::optional<ChatPresentationMessage>& message, ChatMessageDirection direction) {
    return message && message->direction == direction && message->peer.kind == ChatPresentationMessagePeerKind::Session;
}

} // namespace

// In the sender's timeline a session message is an activity row, so any other block gives nothing.
std::optional<std::string> sent_session_message_call(const models::timeline_blocks::ChatTimelineBlock& block) {
    const auto* row = std::get_if<models::timeline_blocks::ChatTimelineActivityBlock>(&block.value);
    if (!row || !is_session_peer_message(row->activity.message, ChatMessageDirection::Sent)) return std::nullopt;
    return row->activity.tool_call_id;
}

// The receiving counterpart: here the message is a user row, identified by its operation id.
std::optional<std::string> received_session_message_operation(const models::timeline_blocks::ChatTimelineBlock& block) {
    const auto* row = std::get_if<models::timeline_blocks::ChatTimelineUserBlock>(&block.value);
    if (!row || !is_session_peer_message(row->message, ChatMessageDirection::Received)) return std::nullopt;
    return row->operation_id;
}

void set_or_remove(nlohmann::json& object, std::string_view key, std::optional<nlohmann::json> value) {
    if (value) {
        object[std::string(key)] = std::move(*value);
    } else if (object.is_object()) {
        object.erase(std::string(key));
    }
}

// Brings the JSON of an activity row up to date with the stored send, in place, and tells whether
// anything changed. An activity that is not an object, or has no message object, is left untouched
// and gives false.
bool follow_stored_send_on_wire(nlohmann::json& activity, const db_utils::StoredSessionMessage& stored) {
    if (!activity.is_object()) return false;
    const auto message_it = activity.find("message");
    if (message_it == activity.end() || !message_it->is_object()) return false;
    // Copied before the first edit, so that the comparison at the end covers every change.
    // Applying the same record a second time gives false.
    const nlohmann::json before = activity;
    auto& message = *message_it;
    // The sender's name is refreshed even when the record has no delivery; the other fields change
    // only once there is one.
    message["from"] = stored_sender_name(stored);
    if (const auto send = StoredSend::of(stored)) {
        message["delivery"] = std::string(wire_name(send->delivery));
        // Removal matters as much as setting: a row that showed a failure must lose its reason
        // when the send turns out to be delivered.
        set_or_remove(message, "failureReason",
                      send->failure_reason ? std::optional<nlohmann::json>(*send->failure_reason) : std::nullopt);
        set_or_remove(message, "link", send->link ? std::optional<nlohmann::json>(to_json_value(*send->link))
                                                  : std::nullopt);
        // A missing or malformed display is replaced by an empty object so that the signal can be
        // stored; other keys of an existing display are kept.
        auto& display = activity["display"];
        if (!display.is_object()) display = nlohmann::json::object();
        // A message holding only the delivery is enough for signal(), which keeps the wording the
        // same as on freshly built rows.
        ChatPresentationMessage delivered;
        delivered.delivery = send->delivery;
        display["signal"] = delivered.signal().value_or("");
        // The status describes the sending step and not the arrival, so a message that needs
        // approval is "completed" too; only NotSent gives "failed".
        activity["status"] = send->delivery == ChatPresentationMessageDelivery::NotSent ? "failed" : "completed";
    }
    return activity != before;
}

} // namespace tovalo::chat::presentation::messages
