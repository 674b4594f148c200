// The permission requests one running Claude turn waits on: each is also in
// the process-wide PENDING, where the decision commands find it. Dropping the
// record takes the turn's requests out of PENDING, so an abandoned turn
// leaves no approval behind.
#pragma once

#include "agents/claude/permissions/request.hpp"
#include "chat/approvals/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::permissions {

inline constexpr auto kRequesterLookupLimit = std::chrono::seconds(3);

// The run a permission belongs to: what the send request and the run record
// tell about it.
struct PermissionRun {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string app_session_id;
    std::string run_id;
    std::optional<std::string> cwd;
    std::string native_session_id;
};

class PendingPermissions {
public:
    PendingPermissions() = default;
    ~PendingPermissions();
    PendingPermissions(const PendingPermissions&) = delete;
    PendingPermissions& operator=(const PendingPermissions&) = delete;
    PendingPermissions(PendingPermissions&& other) noexcept;
    PendingPermissions& operator=(PendingPermissions&&) = delete;

    // A "permission" or "permissionResolved" host event.
    platform::async::Task<Result<void>> event(PermissionRun run, nlohmann::json event);
    // Withdraws every waiting approval of the turn with the decision cancel.
    platform::async::Task<void> close(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                                      std::string run_id);

    std::map<std::string, chat::approvals::models::ChatApprovalRequest> requests;
    std::map<std::string, std::string> names;  // agent id to requester name

private:
    platform::async::Task<PermissionRequester> requester(const PermissionRun& run, const nlohmann::json& event);
};

// The name of a requesting subagent: from the session's live subagents, else
// (with a working directory) from the session's saved subagents, read within
// three seconds; none when neither names it.
platform::async::Task<std::optional<std::string>> requester_name(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string app_session_id,
                                                                 std::optional<std::string> cwd,
                                                                 std::string native_session_id, std::string agent_id);

} // namespace tovalo::agents::claude::permissions
