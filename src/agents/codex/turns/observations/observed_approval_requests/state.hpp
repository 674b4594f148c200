// The requests an approval observer has staged: each from the moment it was
// seen until it is resolved, handed back or expired. The lock is held only
// for map operations; the actions run under it only queue a live row, so a
// request's pending row is always queued before its resolution row.
#pragma once

#include "chat/approvals/models.hpp"

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tovalo::agents::codex::turns::observations::observed_approval_requests::state {

using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;

struct ObservedPendingApproval {
    ChatApprovalRequest request;
    // Its pending row has been queued to the live timeline.
    bool presented = false;
};

class ObservedApprovalState {
public:
    // False once closed, or while the id is already pending here.
    bool stage_request(const ChatApprovalRequest& request);
    // Marks the stored request presented and runs `present` under the lock;
    // only for an open state, an equal stored request not presented yet.
    bool present_request_while(const ChatApprovalRequest& request,
                               const std::function<void(const ChatApprovalRequest&)>& present);
    // Removes the stored request when it equals `request` (closed or not) and
    // hands the removed entry to `removed` under the lock.
    bool remove_request_while(const ChatApprovalRequest& request,
                              const std::function<void(const ObservedPendingApproval&)>& removed);
    // Closes the state for good and moves every entry out.
    std::vector<ObservedPendingApproval> close_and_take_pending_requests();

private:
    std::mutex mutex_;
    std::unordered_map<ChatApprovalRequestId, ObservedPendingApproval> pending_;
    bool accepting_ = true;
};

} // namespace tovalo::agents::codex::turns::observations::observed_approval_requests::state
