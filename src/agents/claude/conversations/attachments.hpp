// The attachments of a Claude user message as timeline attachments.
#pragma once

#include "chat/contracts/timeline.hpp"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace tovalo::agents::claude::conversations {

// One attachment per element that reads as a sent attachment, in order, with
// the source "pasted"; other elements (and a value that is not an array) give
// nothing.
std::vector<chat::contracts::ChatTimelineAttachment> user_attachments(const nlohmann::json& list);

} // namespace tovalo::agents::claude::conversations
