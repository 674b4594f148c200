/*
 * Reads single values out of a tool call's JSON without throwing on a wrong shape or type.
 * Required values fail with a sentence, optional ones just come back empty, and the length check
 * works on text already read.
 */
#include "services/agent_tools/tool_calls/arguments.hpp"

#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools {

std::expected<std::string, std::string> required_string(const nlohmann::json& arguments, std::string_view key) {
    if (arguments.is_object()) {
        if (auto it = arguments.find(key); it != arguments.end() && it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            if (!utils::text::is_blank(text)) return text;
        }
    }
    return std::unexpected(fmt::format("{} is required.", key));
}

std::optional<std::string> trimmed_string(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    // A value of the wrong type counts as absent, not as an error: a title of 5 gives none.
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    auto text = utils::text::trim(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::expected<std::string, std::string> bounded_string(std::string_view value, std::string_view name,
                                                       std::size_t maximum) {
    // The limit is inclusive and counts characters: with a maximum of 3, "été" passes although it
    // takes 5 bytes in UTF-8, and "étés" fails.
    if (utils::text::char_count(value) > maximum) {
        return std::unexpected(fmt::format("{} must be at most {} characters.", name, maximum));
    }
    return std::string(value);
}

} // namespace tovalo::services::agent_tools
