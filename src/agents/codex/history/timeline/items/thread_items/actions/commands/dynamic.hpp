// Plan updates made through a dynamic tool call: an "exec" program whose first
// nested tool is update_plan, or a direct "update_plan" call with a plan.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::dynamic {

// The update's arguments as JSON text for the plan snapshot; none for any
// other call. Tool names compare exactly ("Exec" is not "exec").
std::optional<std::string> dynamic_tool_plan_details(const nlohmann::json& item);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::dynamic
