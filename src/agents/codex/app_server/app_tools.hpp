// Server requests that are calls of the desktop's own tools rather than
// approvals.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tovalo::agents::codex::app_server::app_tools {

// An "item/tool/call" with an "id", in the "tovalo" namespace or from the
// thread of a running private worker.
bool is_app_tool_request(const nlohmann::json& message);

} // namespace tovalo::agents::codex::app_server::app_tools
