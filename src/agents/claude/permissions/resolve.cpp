#include "agents/claude/permissions/resolve.hpp"

#include "agents/claude/permissions/pending.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/runtime/process.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::agents::claude::permissions {

using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequestId;

platform::async::Task<Result<bool>> resolve_permission(ChatApprovalRequestId request_id, std::string thread_id,
                                                       std::string turn_id, std::string item_id,
                                                       ChatApprovalDecision decision) {
    // Claude's permission ids are always texts.
    const std::string* id = request_id.as_text();
    if (!id) co_return false;
    auto pending = PENDING().copy(*id);
    if (!pending) co_return false;
    if (pending->thread_id != thread_id || pending->turn_id != turn_id || pending->item_id != item_id) {
        co_return Err(AppError::validation_error("The Claude permission target changed."));
    }
    const auto& offered = pending->available_decisions;
    if (std::find(offered.begin(), offered.end(), decision) == offered.end()) {
        co_return Err(AppError::validation_error("This Claude permission decision is not supported."));
    }
    // The approval's thread is the run's Claude session and its turn the run id.
    auto run = run::RUNS().find_by_run(thread_id, turn_id);
    if (!run || !run->host) co_return Err(AppError::conflict("The Claude run has ended."));
    // A copy of the host: no reference to the run is held across the request.
    auto host = run->host;
    run.reset();
    nlohmann::json message{{"method", "permission"},
                           {"requestId", *id},
                           {"allow", decision == ChatApprovalDecision::Accept}};
    // The host's answer carries nothing to examine: an answer means handled.
    auto answered = co_await host->request(std::move(message));
    if (!answered) co_return Err(std::move(answered).error());
    co_return true;
}

} // namespace tovalo::agents::claude::permissions
