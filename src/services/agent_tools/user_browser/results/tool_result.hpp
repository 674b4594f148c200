// The text the agent reads for one browser command: the extension's JSON
// result turned into a first line naming the command and its outcome, dashed
// detail lines and titled sections, followed by the page events and the open
// JavaScript dialog that any command can report.
//
// Formatting never fails and keeps no state: the result is outside input, and
// a missing or ill-typed key only leaves its line out or falls back to a default.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::user_browser::results {

std::string format_browser_tool_result(const nlohmann::json& result);

// What the agent should do next for an error code the extension reports.
std::optional<std::string_view> next_step_hint(std::string_view error_code);

} // namespace tovalo::services::agent_tools::user_browser::results
