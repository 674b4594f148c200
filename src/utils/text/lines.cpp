/*
 * Cuts one view per line off the front of the remaining text until nothing is left, so empty input
 * gives an empty list.
 */
#include "utils/text/lines.hpp"

namespace tovalo::utils::text {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A CR at the very end, with no LF after it, stays.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace tovalo::utils::text
