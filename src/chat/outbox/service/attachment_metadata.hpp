// The attachments of an entry as the send arguments carry them.
#pragma once

#include "chat/outbox/model/records/entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace tovalo::chat::outbox::service {

// One object per attachment, in order: "path", "name", "kind", and always
// "mimeType" and "sizeBytes" (null when absent).
std::vector<nlohmann::json> attachment_metadata(
    const std::vector<model::records::WorkspaceChatOutboxAttachment>& attachments);

} // namespace tovalo::chat::outbox::service
