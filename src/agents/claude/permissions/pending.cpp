/*
 * Keeps the open permission requests in one map behind a mutex: a turn adds and removes entries
 * while resolve_permission reads them through copy, so no caller holds the lock or a reference
 * into the map.
 */
#include "agents/claude/permissions/pending.hpp"

namespace tovalo::agents::claude::permissions {

// A second request under the same id replaces the first.
void PendingPermissionTable::insert(std::string request_id, chat::approvals::models::ChatApprovalRequest request) {
    std::lock_guard guard(mutex_);
    entries_.insert_or_assign(std::move(request_id), std::move(request));
}

bool PendingPermissionTable::erase(const std::string& request_id) {
    std::lock_guard guard(mutex_);
    return entries_.erase(request_id) > 0;
}

std::optional<chat::approvals::models::ChatApprovalRequest> PendingPermissionTable::copy(const std::string& request_id) const {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void PendingPermissionTable::clear() {
    std::lock_guard guard(mutex_);
    entries_.clear();
}

PendingPermissionTable& PENDING() {
    static PendingPermissionTable table;
    return table;
}

} // namespace tovalo::agents::claude::permissions
