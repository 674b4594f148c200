/*
 * Trims a text and cuts it to a bounded tail, measuring in characters rather than bytes so that
 * multi-byte text is not cut early.
 */
#include "agents/codex/rows/text/truncation.hpp"

#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::agents::codex::rows::text::truncation {

std::optional<std::string> truncate_activity_details(std::string_view text) {
    const std::string_view trimmed = utils::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    if (utils::text::char_count(trimmed) <= kActivityDetailsMaxChars) return std::string(trimmed);
    std::string out = chat::timeline::terminal_output::tail_text(trimmed, kActivityDetailsMaxChars);
    // The marker adds 17 characters on top of the limit, 12017 in all, so a second pass would cut
    // the text again.
    out.append(kActivityDetailsTruncationMarker);
    return out;
}

} // namespace tovalo::agents::codex::rows::text::truncation
