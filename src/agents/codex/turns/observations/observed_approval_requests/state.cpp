/*
 * Keeps a map of approval requests keyed by request id, where an entry is added once, marked
 * presented at most once, and leaves through a matching removal or the closing sweep. The
 * callbacks run while the non-recursive mutex is held, so they must not call back into the same
 * state.
 */
#include "agents/codex/turns/observations/observed_approval_requests/state.hpp"

namespace tovalo::agents::codex::turns::observations::observed_approval_requests::state {

bool ObservedApprovalState::stage_request(const ChatApprovalRequest& request) {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    return pending_.try_emplace(request.request_id, ObservedPendingApproval{request, false}).second;
}

bool ObservedApprovalState::present_request_while(const ChatApprovalRequest& request,
                                                  const std::function<void(const ChatApprovalRequest&)>& present) {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    auto it = pending_.find(request.request_id);
    if (it == pending_.end() || it->second.request != request || it->second.presented) return false;
    it->second.presented = true;
    present(it->second.request);
    return true;
}

bool ObservedApprovalState::remove_request_while(const ChatApprovalRequest& request,
                                                 const std::function<void(const ObservedPendingApproval&)>& removed) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(request.request_id);
    if (it == pending_.end() || it->second.request != request) return false;
    // The entry is moved out before the erase, because erasing destroys the element `it` points to
    // and `removed` still needs its contents.
    auto entry = std::move(it->second);
    pending_.erase(it);
    removed(entry);
    return true;
}

std::vector<ObservedPendingApproval> ObservedApprovalState::close_and_take_pending_requests() {
    std::lock_guard lock(mutex_);
    // Closing and sweeping share one lock, so no request can be staged after the sweep and stay
    // behind unnoticed.
    accepting_ = false;
    std::vector<ObservedPendingApproval> taken;
    taken.reserve(pending_.size());
    for (auto& [id, entry] : pending_) taken.push_back(std::move(entry));
    pending_.clear();
    return taken;
}

} // namespace tovalo::agents::codex::turns::observations::observed_approval_requests::state
