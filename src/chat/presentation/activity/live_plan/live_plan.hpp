// A live plan as the text of a detail pane.
#pragma once

#include "chat/contracts/tool.hpp"

#include <string>

namespace tovalo::chat::presentation::activity::live_plan {

// The explanation and a blank line when there is one, then "1. [completed] step"
// lines; empty for a plan without explanation and steps.
std::string format_live_plan_for_detail_view(const contracts::ChatLivePlan& plan);

} // namespace tovalo::chat::presentation::activity::live_plan
