#include "services/agent_tools/tool_calls/arguments.hpp"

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

} // namespace tovalo::services::agent_tools
