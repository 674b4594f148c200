/*
 * Looks up one member and decides by its JSON type alone whether it counts as text.
 */
#include "agents/codex/history/string_field.hpp"

#include "platform/json/json.hpp"

namespace tovalo::agents::codex::history {

std::optional<std::string> string_field(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto member = object.find(key);
    if (member == object.end()) return std::nullopt;
    // Returns a copy, so the text may outlive the object.
    if (member->is_string()) return member->get<std::string>();
    if (member->is_object()) return platform::json::dump(*member);
    return std::nullopt;
}

} // namespace tovalo::agents::codex::history
