/*
 * Scans JavaScript text once from left to right for the first nested tool it names, and reads a
 * plan update out of it only when that tool is the right one. The name is checked before the
 * extraction because the extraction searches the whole text for a plan array without asking which
 * call it belongs to.
 */
#include "agents/codex/rows/custom_tool_call/normalization.hpp"

#include "agents/codex/rows/custom_tool_call/javascript_arguments.hpp"

namespace tovalo::agents::codex::rows::custom_tool_call::normalization {

namespace {

constexpr std::string_view kToolsPrefix = "tools.";

bool is_tool_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The position just after the literal that opens at `open`, none when it does not close.
std::optional<std::size_t> after_string_literal(std::string_view program, std::size_t open) {
    // `open` must be the index of a quote character, since that character is what closes the
    // literal.
    const char quote = program[open];
    for (std::size_t i = open + 1; i < program.size(); ++i) {
        if (program[i] == '\\') {
            ++i;  // the escaped character never closes the literal
        } else if (program[i] == quote) {
            return i + 1;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> first_nested_tool_name(std::string_view program) {
    std::size_t i = 0;
    while (i < program.size()) {
        // Never empty, because i is below the size; front() relies on that.
        const std::string_view rest = program.substr(i);
        if (rest.starts_with("//")) {
            const auto line_end = program.find('\n', i + 2);
            if (line_end == std::string_view::npos) return std::nullopt;
            i = line_end + 1;
        } else if (rest.starts_with("/*")) {
            // Searched from after the opening "/*", so "/*/" does not close itself.
            const auto close = program.find("*/", i + 2);
            if (close == std::string_view::npos) return std::nullopt;
            i = close + 2;
        } else if (rest.front() == '"' || rest.front() == '\'' || rest.front() == '`') {
            const auto after = after_string_literal(program, i);
            if (!after) return std::nullopt;
            i = *after;
        } else if (rest.starts_with(kToolsPrefix)) {
            std::size_t end = i + kToolsPrefix.size();
            while (end < program.size() && is_tool_name_byte(program[end])) ++end;
            const std::size_t start = i + kToolsPrefix.size();
            if (end > start) return std::string(program.substr(start, end - start));
            // "tools." without a name after it is no match. The scan goes on one byte later, so a
            // real name further on is still found.
            ++i;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> nested_update_plan_details(std::string_view program) {
    // An empty optional differs from the text too, so a program without a nested tool also ends
    // here. The whole name is compared: "update_plan2" does not match.
    if (first_nested_tool_name(program) != "update_plan") return std::nullopt;
    return javascript_arguments::extracted_update_plan_details(program);
}

} // namespace tovalo::agents::codex::rows::custom_tool_call::normalization
