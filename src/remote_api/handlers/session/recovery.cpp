// "session.recoverMissingWorkspaces": the desktop's workspace recovery.
#include "commands/project/sessions/workspace/workspace_recovery.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/git_diff.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/session/params.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::session {

platform::async::Task<DispatchResult> handle_session_recover_missing_workspaces(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<RecoverMissingWorkspacesRpcParams>(std::move(params),
                                                                              "session.recoverMissingWorkspaces");
    if (!request) co_return std::unexpected(std::move(request).error());
    // A phone recovers only a project the desktop knows: the recovery lists
    // the folder's Git worktrees, and whether an unknown folder exists is not
    // a phone's to learn. A blank root is the recovery's own refusal; the
    // other directory checks are the recovery's too, the same for both callers.
    std::string root = std::move(request->project_root_directory);
    // The worktrees are listed as a phone's Git views list them.
    std::optional<utils::git::ViewScope> scope;
    if (!utils::text::trim(root).empty()) {
        auto known = co_await platform::async::spawn_blocking(
            [app, root]() -> std::expected<std::pair<std::string, utils::git::ViewScope>, RpcError> {
                const files::CallExclusions exclusions(app);
                auto canonical = files::canonicalize_remote_project_directory(exclusions, root);
                if (!canonical) return std::unexpected(std::move(canonical).error());
                auto scope = files::remote_git_view_scope(exclusions, std::filesystem::path(*canonical));
                if (!scope) return std::unexpected(std::move(scope).error());
                return std::pair{std::move(*canonical), std::move(*scope)};
            });
        if (!known) co_return std::unexpected(std::move(known).error());
        root = std::move(known->first);
        scope = std::move(known->second);
    }
    auto recovered = co_await commands::project::sessions::workspace::workspace_recovery::recover_missing_workspaces(
        std::move(app), std::move(root), std::move(scope));
    if (!recovered) co_return std::unexpected(RpcError::from_app_error(std::move(recovered).error()));
    co_return db_utils::to_json_value(*recovered);
}

} // namespace tovalo::remote_api::handlers::session
