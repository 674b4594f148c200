// The Claude permissions the host is waiting on, by the permission's request
// id: filled when the host asks, emptied when its event reports the
// permission resolved.
#pragma once

#include "chat/approvals/models.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovalo::agents::claude::permissions {

class PendingPermissionTable {
public:
    void insert(std::string request_id, chat::approvals::models::ChatApprovalRequest request);
    bool erase(const std::string& request_id);
    // A copy; the table is held only while copying.
    std::optional<chat::approvals::models::ChatApprovalRequest> copy(const std::string& request_id) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, chat::approvals::models::ChatApprovalRequest> entries_;
};

// The process-wide table.
PendingPermissionTable& PENDING();

} // namespace tovalo::agents::claude::permissions
