// Routes the user's answer to an approval to the agent waiting for it: a
// pending Claude permission to its run's host, anything else to the running
// Codex app-servers.
#pragma once

#include "chat/approvals/request_id.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::approvals {

platform::async::Task<Result<void>> resolve_approval(std::shared_ptr<platform::shell::AppHandle> app,
                                                     chat::approvals::models::ChatApprovalRequestId request_id,
                                                     std::string thread_id, std::string turn_id, std::string item_id,
                                                     chat::approvals::models::ChatApprovalDecision decision);

} // namespace tovalo::agents::dispatch::approvals
