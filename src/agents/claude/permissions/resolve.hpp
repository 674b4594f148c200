// Answers a pending Claude permission through the host of the run that asked.
#pragma once

#include "chat/approvals/request_id.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <string>

namespace tovalo::agents::claude::permissions {

// True when the request was a pending Claude permission and the host took the
// answer; false when it is none of Claude's (the caller tries elsewhere).
platform::async::Task<Result<bool>> resolve_permission(chat::approvals::models::ChatApprovalRequestId request_id,
                                                       std::string thread_id, std::string turn_id, std::string item_id,
                                                       chat::approvals::models::ChatApprovalDecision decision);

} // namespace tovalo::agents::claude::permissions
