// The arguments of one send of an outbox entry, for the session that receives
// it. The send attempt hands them to the send execution, and the exact
// selection preflight checks their model selection before anything is sent.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "runtime/chat_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::outbox::service::send_attempt::arguments {

inline constexpr std::string_view kMissingSelectionRefusal =
    "This queued message has no saved model and reasoning settings. Edit it before sending.";

// Owns copies of everything it was built from.
struct OutboxSendArgs {
    std::string session_id;  // the delivery session
    std::string prompt_text;
    std::string user_text;
    std::vector<std::string> attachment_paths;
    tovalo::runtime::SessionChatSettingsPair selection;
    std::string speed_mode;  // "fast" or "standard"
    std::string operation_id;
    // Only for a delivery to the entry's own session: a steer delivered to a
    // child session never carries the thread of the session that queued it.
    std::optional<std::string> thread_id;
    std::optional<std::string> access_mode;  // the mode's wire name
    std::optional<std::string> expected_active_run_id;
    // One object per attachment; absent rather than empty.
    std::optional<std::vector<nlohmann::json>> attachments;
    model::records::WorkspaceChatOutboxSendMode send_mode = model::records::WorkspaceChatOutboxSendMode::Queue;
};

// The arguments, or the refusal text of an entry without a saved selection
// (whatever else it holds). `session_id` holds the entry in its outbox;
// `delivery_session_id` receives the message.
std::expected<OutboxSendArgs, std::string> send_args_from_outbox_entry(std::string_view session_id,
                                                                       std::string_view delivery_session_id,
                                                                       const model::records::WorkspaceChatOutboxEntry& entry);

} // namespace tovalo::chat::outbox::service::send_attempt::arguments
