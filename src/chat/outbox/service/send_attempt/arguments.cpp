/*
 * Builds the argument set of one send from a stored queue entry. The entry's saved selection
 * decides first whether there are arguments at all. The two session ids then decide whether the
 * entry's thread goes along, and the remaining fields are copied or mapped to names.
 */
#include "chat/outbox/service/send_attempt/arguments.hpp"

#include "chat/outbox/service/attachment_metadata.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace tovalo::chat::outbox::service::send_attempt::arguments {

namespace {

using model::records::WorkspaceChatAccessMode;
using model::records::WorkspaceChatSpeedMode;

// A value outside the known modes (a stored number no reader produced) is no
// mode at all rather than an index past the names.
std::optional<std::string> send_access_mode_name(const std::optional<WorkspaceChatAccessMode>& mode) {
    if (!mode) return std::nullopt;
    // A negative stored number would convert to a huge index, so the one comparison below rejects
    // it as well.
    const auto index = static_cast<std::size_t>(*mode);
    if (index >= model::records::kWorkspaceChatAccessModeNames.size()) return std::nullopt;
    return std::string(model::records::kWorkspaceChatAccessModeNames[index]);
}

} // namespace

std::expected<OutboxSendArgs, std::string> send_args_from_outbox_entry(
    std::string_view session_id, std::string_view delivery_session_id,
    const model::records::WorkspaceChatOutboxEntry& entry) {
    if (!entry.selection_snapshot) return std::unexpected(std::string(kMissingSelectionRefusal));
    OutboxSendArgs args;
    args.selection = *entry.selection_snapshot;
    args.session_id = std::string(delivery_session_id);
    // Queued in s1 and delivered to s1, the entry's thread goes along; delivered to s2, thread_id
    // stays unset.
    if (session_id == delivery_session_id) args.thread_id = entry.thread_id;
    args.prompt_text = entry.prompt_text;
    // For a session message the prompt also serves as the user text, and the entry's own user_text
    // is not used.
    args.user_text = entry.session_message ? entry.prompt_text : entry.user_text;
    args.attachment_paths.reserve(entry.attachments.size());
    for (const auto& attachment : entry.attachments) args.attachment_paths.push_back(attachment.path);
    // Any value other than Fast ends up as "standard".
    args.speed_mode = entry.speed_mode == WorkspaceChatSpeedMode::Fast ? "fast" : "standard";
    args.access_mode = send_access_mode_name(entry.access_mode);
    args.send_mode = entry.send_mode;
    args.operation_id = entry.operation_id;
    args.expected_active_run_id = entry.expected_active_run_id;
    auto metadata = attachment_metadata(entry.attachments);
    if (!metadata.empty()) args.attachments = std::move(metadata);
    return args;
}

} // namespace tovalo::chat::outbox::service::send_attempt::arguments
