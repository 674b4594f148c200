/*
 * Copies each attachment's fields into a JSON object for the send arguments, keeping the order of
 * the list.
 */
#include "chat/outbox/service/attachment_metadata.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::chat::outbox::service {

std::vector<nlohmann::json> attachment_metadata(
    const std::vector<model::records::WorkspaceChatOutboxAttachment>& attachments) {
    std::vector<nlohmann::json> out;
    out.reserve(attachments.size());
    for (const auto& attachment : attachments) {
        nlohmann::json metadata = nlohmann::json::object();
        metadata["path"] = attachment.path;
        metadata["name"] = attachment.name;
        metadata["kind"] = attachment.kind;
        // Both branches build a JSON value so that the conditional has one type; the
        // default-constructed one is null, which keeps the key present.
        metadata["mimeType"] = attachment.mime_type ? nlohmann::json(*attachment.mime_type) : nlohmann::json();
        metadata["sizeBytes"] = attachment.size_bytes ? nlohmann::json(*attachment.size_bytes) : nlohmann::json();
        out.push_back(std::move(metadata));
    }
    return out;
}

} // namespace tovalo::chat::outbox::service
