// The row titles of calls of the program's own tools.
#pragma once

#include "chat/presentation/content/app_tools/known_tools/presentation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools::call_presentations {

// Arguments are read only from a JSON object; `arguments` is the cleaned
// argument text, kept or dropped per tool.
AppToolCallPresentation call_presentation(KnownAppTool tool, const nlohmann::json* parsed,
                                          const std::optional<std::string>& arguments);

// None when `skip` is set (rows that are not the call itself), without a name
// or for a tool that is not the program's own.
std::optional<AppToolCallPresentation> app_tool_call_presentation(const std::optional<std::string>& tool_name,
                                                                  bool skip,
                                                                  const std::optional<std::string>& arguments_text);

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::call_presentations
