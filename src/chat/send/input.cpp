/*
 * Joins the trimmed message and the attachment lines; a missing and an empty list give the same
 * text, the trimmed message alone.
 */
#include "chat/send/input.hpp"

#include "utils/text/unicode.hpp"

namespace tovalo::chat::send::input {

std::string build_send_input(std::string_view message, const std::optional<std::vector<std::string>>& attachment_lines) {
    std::string out(utils::text::trim(message));
    if (!attachment_lines) return out;
    for (const auto& line : *attachment_lines) {
        out.push_back('\n');
        out += line;
    }
    return out;
}

} // namespace tovalo::chat::send::input
