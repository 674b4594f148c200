// The presentations of the goal tools: a create_goal call, and the result of
// create_goal or get_goal.
#pragma once

#include "chat/presentation/content/app_tools/known_tools/presentation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools::goals {

AppToolCallPresentation create_goal_presentation(const nlohmann::json* arguments,
                                                 const std::optional<std::string>& sanitized);

AppToolOutputPresentation goal_output_presentation(AppToolCallPresentation call,
                                                   const std::optional<std::string>& output, bool failed);

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::goals
