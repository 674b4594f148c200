/*
 * Finds a plan update inside a dynamic tool call and returns its details as text. The tool name
 * picks the branch: an exec call has its program searched for a nested update, while a direct
 * update_plan call hands over its own arguments.
 */
#include "agents/codex/history/timeline/items/thread_items/actions/commands/dynamic.hpp"

#include "agents/codex/history/string_field.hpp"
#include "agents/codex/rows/custom_tool_call/normalization.hpp"
#include "platform/json/json.hpp"

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::dynamic {

std::optional<std::string> dynamic_tool_plan_details(const nlohmann::json& item) {
    using rows::custom_tool_call::normalization::nested_update_plan_details;
    const auto tool = string_field(item, "tool");
    if (!tool || !item.is_object()) return std::nullopt;
    const auto arguments = item.find("arguments");
    if (arguments == item.end()) return std::nullopt;
    // The program may be the arguments string itself or the "input" string of an arguments object;
    // other shapes give none.
    if (*tool == "exec") {
        if (arguments->is_string()) return nested_update_plan_details(arguments->get_ref<const std::string&>());
        if (arguments->is_object()) {
            const auto input = arguments->find("input");
            if (input != arguments->end() && input->is_string()) {
                return nested_update_plan_details(input->get_ref<const std::string&>());
            }
        }
        return std::nullopt;
    }
    if (*tool == "update_plan") {
        if (!arguments->is_object()) return std::nullopt;
        const auto plan = arguments->find("plan");
        // An empty plan gives none, so {"plan":[]} is not taken as an update.
        if (plan == arguments->end() || !plan->is_array() || plan->empty()) return std::nullopt;
        // The whole arguments object is kept, so members beside the plan survive.
        return platform::json::dump(*arguments);
    }
    return std::nullopt;
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::dynamic
