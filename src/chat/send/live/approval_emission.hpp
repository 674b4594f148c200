// An agent's permission request, and later its resolution, as a live row of
// the run: the row keeps the request's id, so the resolution takes the
// request's place. The row goes through the live presentation emission like
// every other live row; nothing here fails towards the caller.
#pragma once

#include "chat/approvals/models.hpp"
#include "chat/presentation/approval_kind.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::send::live::approval_emission {

// A resolution without a decision (the app-server settled the request
// itself) shows as expired.
presentation::ChatTimelineApprovalStatus approval_row_status(
    const std::optional<approvals::models::ChatApprovalDecision>& decision);

// `with_run_status`: normalization for the run, which adds the run-status
// row; false: the approval row alone.
platform::async::Task<void> emit_live_approval_event_with_status(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string app_session_id, std::string run_id,
                                                                 std::optional<std::string> thread_id,
                                                                 approvals::models::ChatApprovalEvent event,
                                                                 bool with_run_status);

platform::async::Task<void> emit_live_approval_event(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::string app_session_id, std::string run_id,
                                                     std::optional<std::string> thread_id,
                                                     approvals::models::ChatApprovalEvent event);

} // namespace tovalo::chat::send::live::approval_emission
