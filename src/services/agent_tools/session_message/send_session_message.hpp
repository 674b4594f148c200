// The body of the agent tool "send_session_message": the call is routed to
// its session, run and thread, then the send of a message to another session
// runs, and its receipt or failure becomes the tool result.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/route/routing.hpp"

#include <nlohmann/json_fwd.hpp>

namespace tovalo::services::agent_tools {

// Every outcome is a tool result, except an unset APP_HANDLE: INTERNAL_ERROR
// "Tovalo app tools are not initialized yet.". `routing` must outlive the task.
platform::async::Task<Result<nlohmann::json>> send_session_message(nlohmann::json request_id,
                                                                   const route::AppToolRouting& routing,
                                                                   nlohmann::json arguments);

} // namespace tovalo::services::agent_tools
