// "session.recoverMissingWorkspaces": the desktop's workspace recovery.
#include "commands/project/sessions/workspace/workspace_recovery.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/session/params.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::session {

platform::async::Task<DispatchResult> handle_session_recover_missing_workspaces(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<RecoverMissingWorkspacesRpcParams>(std::move(params),
                                                                              "session.recoverMissingWorkspaces");
    if (!request) co_return std::unexpected(std::move(request).error());
    // The directory checks are the recovery's own, the same for both callers.
    auto recovered = co_await commands::project::sessions::workspace::workspace_recovery::recover_missing_workspaces(
        std::move(app), std::move(request->project_root_directory));
    if (!recovered) co_return std::unexpected(RpcError::from_app_error(std::move(recovered).error()));
    co_return db_utils::to_json_value(*recovered);
}

} // namespace tovalo::remote_api::handlers::session
