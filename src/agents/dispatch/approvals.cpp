/*
 * Offers the decision to the Claude permissions first and passes it to the Codex app-server
 * registry only when Claude reports that it did not handle it. An error from the Claude side ends
 * the call, and Codex is not tried.
 */
#include "agents/dispatch/approvals.hpp"

#include "agents/claude/permissions/resolve.hpp"
#include "agents/codex/app_server/registry/approval_resolution.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <string_view>

namespace tovalo::agents::dispatch::approvals {

namespace {

// Empty text counts as blank too, since the search finds nothing in it. Only ASCII white space is
// recognised.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

} // namespace

platform::async::Task<Result<void>> resolve_approval(std::shared_ptr<platform::shell::AppHandle> app,
                                                     chat::approvals::models::ChatApprovalRequestId request_id,
                                                     std::string thread_id, std::string turn_id, std::string item_id,
                                                     chat::approvals::models::ChatApprovalDecision decision) {
    // The ids are passed without being moved because the Codex path below may still need them.
    auto handled = co_await claude::permissions::resolve_permission(request_id, thread_id, turn_id, item_id, decision);
    if (!handled) co_return Err(std::move(handled).error());
    if (*handled) co_return Result<void>{};
    // The ids are checked trimmed but handed on as received.
    if (blank(thread_id) || blank(turn_id) || blank(item_id)) {
        // Checked only after Claude has declined, so blank ids do not stop a request that Claude
        // handles.
        co_return Err(AppError::validation_error("Permission request correlation is incomplete."));
    }
    // The ids are moved from here on, so they must not be read after this line.
    codex::app_server::CodexAppServerApprovalResolution resolution{std::move(request_id), std::move(thread_id),
                                                                   std::move(turn_id), std::move(item_id), decision};
    auto registry = codex::app_server::registry::codex_app_server_registry(*app);
    auto resolved =
        co_await codex::app_server::registry::resolve_pending_approval_with_codex_app_server(registry, std::move(resolution));
    co_return resolved;
}

} // namespace tovalo::agents::dispatch::approvals
