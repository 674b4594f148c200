// The interface appends the paths of a message's attachments to its text; the
// row shows the message without those trailing path lines.
#pragma once

#include "chat/contracts/timeline.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::activity::filtering {

// Trimmed, without quotes and backticks around it, "\" read as "/", no leading "./".
std::string normalize_path_token(std::string_view text);

// The text without its trailing attachment-path lines (an attachment's path,
// or any absolute path once attachments exist), trimmed. A text that is
// nothing but such lines is kept whole.
std::string clean_user_display_text(std::string_view text,
                                    const std::vector<contracts::ChatTimelineAttachment>& attachments);

} // namespace tovalo::chat::presentation::activity::filtering
