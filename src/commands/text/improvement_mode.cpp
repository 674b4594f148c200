/*
 * Maps the text improvement modes to their wire names and back through one shared table.
 */
#include "commands/text/improvement_mode.hpp"

#include "platform/json/json.hpp"

#include <array>

namespace tovalo::commands::text {

namespace {

// Indexed by the enum's numeric value, so the order must follow the declaration: Improve is 0,
// "improve"; Ste is 1, "ste".
constexpr std::array<std::string_view, 2> kTextImprovementModeNames = {"improve", "ste"};

} // namespace

std::string_view wire_name(TextImprovementMode mode) {
    return kTextImprovementModeNames[static_cast<std::size_t>(mode)];
}

Result<TextImprovementMode> read_text_improvement_mode(const nlohmann::json& value) {
    return platform::json::read_enum<TextImprovementMode>(value, kTextImprovementModeNames);
}

} // namespace tovalo::commands::text
