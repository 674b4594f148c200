// One "use_user_browser" call, from the agent's arguments to the reply
// envelope: the arguments are checked, the call's session is found, the
// command goes to the Chrome extension through the bridge with a bounded
// wait, and the extension's answer becomes bounded text with the screenshot
// and the full page text kept as private files. "status" is answered from the
// desktop's own bridge status when the extension cannot answer.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools::user_browser {

// The status command's own wait; "timeoutMs" does not apply to it.
inline constexpr std::chrono::seconds kStatusWait{5};

// The reply envelope; an AppError only when the bridge status cannot be read
// for "status". `routing` must outlive the task.
platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing);

// The reply for a result the extension delivered, with its screenshot and
// page text stored; the error envelope when a file cannot be stored. Blocking.
nlohmann::json tool_success_response(nlohmann::json request_id, const nlohmann::json& browser_result);

// The result the desktop makes for "status" when the extension cannot answer:
// not connected, no tabs, one warning and the bridge status.
nlohmann::json browser_status_fallback_result(const std::optional<std::string>& error, const nlohmann::json& status);

// The result's "title", trimmed, unless absent, no string or blank.
std::optional<std::string> non_empty_result_string(const nlohmann::json& result);

} // namespace tovalo::services::agent_tools::user_browser
