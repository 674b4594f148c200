// The exact text a send gives the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::send::input {

// The message trimmed of Unicode white space, then for each attachment line a
// line feed and the line unchanged.
std::string build_send_input(std::string_view message, const std::optional<std::vector<std::string>>& attachment_lines);

} // namespace tovalo::chat::send::input
