#include "services/agent_tools/user_browser/results/conventions.hpp"

#include "services/agent_tools/user_browser/results/inventory.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools::user_browser::results {

void append_warnings(Lines& lines, const Json& result) {
    const Json* warnings = non_empty_array(result, "warnings");
    if (!warnings) return;
    lines.emplace_back();
    lines.emplace_back("Warnings");
    for (const auto& warning : *warnings) {
        if (warning.is_string()) lines.push_back(fmt::format("- {}", warning.get_ref<const std::string&>()));
    }
}

Lines tab_lines(const Json& result) {
    const Json* tab = member(result, "tab");
    if (!tab) return {};
    return {fmt::format("- Tab: {}", inventory::format_tab_one_line(*tab))};
}

} // namespace tovalo::services::agent_tools::user_browser::results
