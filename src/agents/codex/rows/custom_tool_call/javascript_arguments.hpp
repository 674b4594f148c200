// A plan update read out of the code of a custom tool call: an agent may call
// update_plan from JavaScript with an object literal instead of JSON
// arguments. The explanation and the steps are found with regular expressions
// and a bracket scanner that skips string literals, and written as the JSON
// arguments an ordinary update_plan call would carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::rows::custom_tool_call::javascript_arguments {

// The string value of the first `key: '...'` (key bare or in double quotes,
// at the start of the code or after "," or "{"; the value in any of the three
// quotes), decoded and trimmed; none when there is no such value or it is
// blank or malformed. `key` is put into a pattern as it is: plain identifiers only.
std::optional<std::string> javascript_field_value(std::string_view code, std::string_view key);

// {"explanation":"...","plan":[{"status":"...","step":"..."}, ...]} from the
// first "plan: [" of the code (no word boundary: "myplan: [" counts too) and
// the code's "explanation"; step objects without a string step and status are
// left out. None when the array does not close or no step is left.
std::optional<std::string> extracted_update_plan_details(std::string_view code);

} // namespace tovalo::agents::codex::rows::custom_tool_call::javascript_arguments
