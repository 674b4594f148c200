/*
 * Reads the tool's JSON reply back into a typed value, checking one member after another and
 * giving none at the first that does not fit. The recipient is checked before the status, so an
 * unreadable recipient rejects even a "failed" reply. Members it does not look at, such as "next",
 * have no effect.
 */
#include "chat/session_messages/tool/sent_session_message.hpp"

#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::chat::session_messages::tool {

std::optional<SentSessionMessage> sent_session_message(std::string_view output) {
    auto parsed = platform::json::parse(utils::text::trim(output));
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto& value = *parsed;
    // Starts out as Sent, the variant's first alternative, so each path that returns it has to
    // assign the outcome first.
    SentSessionMessage sent;
    // A null recipient counts as none.
    if (const auto it = value.find("recipient"); it != value.end() && !it->is_null()) {
        auto recipient = read_chat_session_peer(*it);
        if (!recipient) {
            return std::nullopt;
        }
        sent.recipient = std::move(*recipient);
    }
    const auto status_it = value.find("status");
    if (status_it == value.end() || !status_it->is_string()) {
        return std::nullopt;
    }
    // get_ref() throws on any other JSON type, hence the is_string() test before it. The reference
    // points into parsed.
    const auto& status = status_it->get_ref<const std::string&>();
    if (status == "queued" || status == "already-sent" || status == "waiting-for-approval") {
        if (!sent.recipient) {
            return std::nullopt;
        }
        if (status == "waiting-for-approval") {
            sent.outcome = SentSessionMessage::AwaitingApproval{};
        } else {
            sent.outcome = SentSessionMessage::Sent{};
        }
        return sent;
    }
    if (status == "failed") {
        const auto reason = value.find("reason");
        if (reason == value.end() || !reason->is_string() ||
            utils::text::is_blank(reason->get_ref<const std::string&>())) {
            return std::nullopt;
        }
        sent.outcome = SentSessionMessage::Failed{reason->get<std::string>()};
        return sent;
    }
    return std::nullopt;
}

} // namespace tovalo::chat::session_messages::tool
