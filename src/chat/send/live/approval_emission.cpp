/*
 * Turns an approval event into one timeline row and sends it down the live presentation path. The
 * request supplies the row's content and timestamp, the run id resolves to a source, and the run
 * registry supplies the project directory. A request and its resolution take the same path and
 * differ in the status of the row. The shorter entry point is a thin wrapper that asks for the run
 * status as well.
 */
#include "chat/send/live/approval_emission.hpp"

#include "chat/presentation/timeline/approvals/approval_rows.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/live/live_events/emission.hpp"
#include "platform/async/runtime.hpp"

#include <utility>
#include <variant>

namespace tovalo::chat::send::live::approval_emission {

using approvals::models::ChatApprovalDecision;
using approvals::models::ChatApprovalEvent;
using presentation::ChatTimelineApprovalStatus;

// A missing decision means Expired, while Accept, for example, gives Accepted. The last return
// covers a value outside the enumerators, which an enum can hold through a cast.
ChatTimelineApprovalStatus approval_row_status(const std::optional<ChatApprovalDecision>& decision) {
    if (!decision) return ChatTimelineApprovalStatus::Expired;
    switch (*decision) {
    case ChatApprovalDecision::Accept: return ChatTimelineApprovalStatus::Accepted;
    case ChatApprovalDecision::AcceptForSession: return ChatTimelineApprovalStatus::AcceptedForSession;
    case ChatApprovalDecision::AcceptBroadly: return ChatTimelineApprovalStatus::AcceptedBroadly;
    case ChatApprovalDecision::Decline: return ChatTimelineApprovalStatus::Declined;
    case ChatApprovalDecision::Cancel: return ChatTimelineApprovalStatus::Cancelled;
    }
    return ChatTimelineApprovalStatus::Expired;
}

platform::async::Task<void> emit_live_approval_event_with_status(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string app_session_id, std::string run_id,
                                                                 std::optional<std::string> thread_id,
                                                                 ChatApprovalEvent event, bool with_run_status) {
    auto source = live_events::emission::live_timeline_source(run_id);
    // A run id that resolves to no source ends the call before the registry is touched or a row is
    // sent.
    if (!source) co_return;

    approvals::models::ChatApprovalRequest request;
    auto status = ChatTimelineApprovalStatus::Pending;
    if (auto* requested = std::get_if<ChatApprovalEvent::Requested>(&event.value)) {
        request = std::move(requested->request);
    } else {
        auto& resolved = std::get<ChatApprovalEvent::Resolved>(event.value);
        request = std::move(resolved.request);
        status = approval_row_status(resolved.decision);
    }

    // Only rises, and only for the session's active run.
    runs::registry::touch_chat_run(app_session_id, *source, request.started_at_ms);
    std::optional<std::string> project_directory;
    // Without access to an active run the directory stays empty and the row is still sent.
    if (auto access = runs::registry::active_chat_run_access(app_session_id, *source)) {
        project_directory = std::move(access->project_directory);
    }

    // Both values are copied before the request is moved into the row below. A resolution also
    // carries the request's start time, not the time of the decision.
    const std::int64_t timestamp = request.started_at_ms;
    std::string canonical_thread = request.thread_id;
    std::vector<live_events::emission::ChatTimelineBlock> rows;
    rows.push_back({presentation::timeline::approvals::approval_timeline_block(*source, std::move(request), status,
                                                                               project_directory)});
    // The final argument is the inverse of with_run_status: true here passes false. thread_id is
    // the one the caller gave, canonical_thread the request's own.
    co_await live_events::emission::emit_live_presentation_blocks_with_status(
        std::move(app), std::move(app_session_id), *source, timestamp, std::move(thread_id),
        std::move(canonical_thread), std::move(rows), !with_run_status);
}

platform::async::Task<void> emit_live_approval_event(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::string app_session_id, std::string run_id,
                                                     std::optional<std::string> thread_id, ChatApprovalEvent event) {
    co_await emit_live_approval_event_with_status(std::move(app), std::move(app_session_id), std::move(run_id),
                                                  std::move(thread_id), std::move(event), true);
}

} // namespace tovalo::chat::send::live::approval_emission
