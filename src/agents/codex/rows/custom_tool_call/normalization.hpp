// What the code of an "exec" tool call really calls: Codex runs such a call as
// a small JavaScript program in which the real tools are reached as
// "tools.<name>(...)".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::rows::custom_tool_call::normalization {

// The name (ASCII letters, digits, "_") after the first "tools." that stands
// outside comments and string literals, also inside a longer word such as
// "mytools.x". None when there is none, or when a comment or literal runs to
// the end of the program.
std::optional<std::string> first_nested_tool_name(std::string_view program);

// The arguments of an update_plan call as JSON text
// (`javascript_arguments::extracted_update_plan_details`) when the first
// nested tool is exactly update_plan; none otherwise.
std::optional<std::string> nested_update_plan_details(std::string_view program);

} // namespace tovalo::agents::codex::rows::custom_tool_call::normalization
