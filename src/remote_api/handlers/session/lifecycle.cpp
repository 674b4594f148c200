// "session.create", "session.duplicate", "session.update" and "session.delete":
// the desktop's own session commands, behind the remote API's params.
#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/project/sessions/deletion.hpp"
#include "commands/project/sessions/duplication/duplication.hpp"
#include "commands/project/sessions/field_updates.hpp"
#include "commands/project/sessions/lifecycle/create_session.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/git_diff.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/session/params.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>
#include <variant>

namespace tovalo::remote_api::handlers::session {

namespace {

// A phone's workspace check: the workspace in a project the desktop knows,
// then the root a folder whose repository a phone's Git views may show. The
// check lists the root's worktrees with Git; it does so on the repository the
// answered scope pins, as a phone's worktree listing does. The folders'
// checks on the blocking pool, the admission's git awaited on the runtime.
platform::async::Task<std::expected<utils::git::ViewScope, RpcError>> admit_remote_workspace_check(
    AppPtr app, std::string root, std::string directory) {
    const auto exclusions = files::call_exclusions(app);
    auto workspace = co_await platform::async::spawn_blocking([exclusions, root, directory = std::move(directory)] {
        return files::admit_remote_session_workspace(*exclusions, root, directory);
    });
    if (!workspace) co_return std::unexpected(std::move(workspace).error());
    if (auto admitted = co_await files::admit_remote_git_work(exclusions, std::filesystem::path(root)); !admitted)
        co_return std::unexpected(std::move(admitted).error());
    co_return co_await platform::async::spawn_blocking([exclusions, root = std::move(root)] {
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(std::filesystem::path(root), ec);
        return files::remote_git_view_scope(*exclusions, ec ? std::filesystem::path(root) : canonical);
    });
}

// The check runs git on the root's repository, in its lane; a phone's scope
// is no key, so it joins none. The root is as the phone named it, unresolved
// here: its "." parts and doubled or trailing slashes name no other lane.
platform::async::Task<
    commands::filesystem::git::git_ops::PoolOutcome<std::expected<utils::git::ViewScope, RpcError>>>
workspace_check(AppPtr app, std::string root, std::string directory, std::shared_ptr<platform::async::HeldForWork> held) {
    auto folder = std::filesystem::path(root).lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    auto key = commands::filesystem::git::git_ops::lone_key(folder.native());
    return commands::filesystem::git::git_ops::run_job(
        std::move(key), admit_remote_workspace_check(std::move(app), std::move(root), std::move(directory)),
        std::move(held));
}

DispatchResult session_answer(Result<runtime::Session> session) {
    if (!session) return std::unexpected(RpcError::from_app_error(std::move(session).error()));
    return nlohmann::json{{"session", runtime::to_json_value(*session)}};
}

} // namespace

platform::async::Task<DispatchResult> handle_session_create(AppPtr app, nlohmann::json params,
                                                            std::shared_ptr<platform::async::HeldForWork> held) {
    // The interface's own record, which ignores keys it does not know.
    auto request = runtime::read_create_session_request(params);
    if (!request) co_return std::unexpected(params::detail::decode_failure("session.create", request.error()));
    // A phone works only in a project the desktop knows, and never in the
    // system's own folders or the hidden folders of home; the workspace too.
    auto checked = co_await workspace_check(app, request->project_root_directory, request->project_directory, held);
    if (!checked) co_return std::unexpected(files::internal_failure(std::move(checked).error()));
    auto scope = std::move(*checked);
    if (!scope) co_return std::unexpected(std::move(scope).error());
    co_return session_answer(co_await commands::project::sessions::lifecycle::create_session_command(
        std::move(app), std::move(*request), std::move(*scope)));
}

platform::async::Task<DispatchResult> handle_session_duplicate(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<SessionDuplicateRpcParams>(std::move(params), "session.duplicate");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto source = params::required_non_blank(std::move(request->source_session_id), "sourceSessionId");
    if (!source) co_return std::unexpected(std::move(source).error());
    auto name = params::optional_non_blank(std::move(request->new_name));
    co_return session_answer(co_await commands::project::sessions::duplication::duplicate_session_command(
        std::move(app), std::move(*source), std::move(name)));
}

platform::async::Task<DispatchResult> handle_session_update(AppPtr app, nlohmann::json params,
                                                            std::shared_ptr<platform::async::HeldForWork> held) {
    auto request = params::decode_rpc_params<SessionUpdateRpcParams>(std::move(params), "session.update");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto id = params::required_non_blank(std::move(request->session_id), "sessionId");
    if (!id) co_return std::unexpected(std::move(id).error());
    // A new workspace passes the checks of a created session's. The root is
    // the session's own, which no update changes; a session that is not there
    // is the command's to answer.
    std::optional<utils::git::ViewScope> scope;
    if (const auto* directory = std::get_if<std::string>(&request->update_data.project_directory)) {
        auto sessions = app->try_state<db_utils::SessionRepository>();
        if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
        auto root = co_await platform::async::spawn_blocking(
            [sessions, id = *id]() -> std::expected<std::optional<std::string>, RpcError> {
                auto session = sessions->get_session_by_id(id);
                if (!session) return std::unexpected(RpcError::from_app_error(std::move(session).error()));
                if (!*session) return std::nullopt;
                return (*session)->project_root_directory;
            });
        if (!root) co_return std::unexpected(std::move(root).error());
        if (*root) {
            auto checked = co_await workspace_check(app, **root, *directory, held);
            if (!checked) co_return std::unexpected(files::internal_failure(std::move(checked).error()));
            if (!*checked) co_return std::unexpected(std::move(*checked).error());
            scope = std::move(**checked);
        }
    }
    co_return session_answer(co_await commands::project::sessions::update_session_fields_command(
        std::move(app), std::move(*id), std::move(request->update_data), std::move(scope)));
}

platform::async::Task<DispatchResult> handle_session_delete(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<SessionIdRpcParams>(std::move(params), "session.delete");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto id = params::required_non_blank(std::move(request->session_id), "sessionId");
    if (!id) co_return std::unexpected(std::move(id).error());
    // A failed deletion event is only logged there: the deletion stands.
    auto deleted = co_await commands::project::sessions::delete_session_command(std::move(app), std::move(*id));
    if (!deleted) co_return std::unexpected(RpcError::from_app_error(std::move(deleted).error()));
    co_return nlohmann::json{{"success", true}};
}

} // namespace tovalo::remote_api::handlers::session
