// What the text improvement command is asked to do with the text: improve it,
// or rewrite it in Simplified Technical English.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace tovalo::commands::text {

enum class TextImprovementMode : std::uint8_t { Improve, Ste };

std::string_view wire_name(TextImprovementMode mode); // "improve", "ste"

// The "mode" argument: the name as a string, or an object whose one member is
// the name with the value null. Names are case-sensitive. JsonError "unknown
// variant `x`, expected `improve` or `ste`" or "invalid type: ..." otherwise;
// the command wraps it in the argument's invalid-args text.
Result<TextImprovementMode> read_text_improvement_mode(const nlohmann::json& value);

} // namespace tovalo::commands::text
