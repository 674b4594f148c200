// "session.get" and "session.getActive": one session, and a project's active one.
#include "commands/project/sessions/lifecycle/get_session.hpp"
#include "commands/settings/project_settings.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/session/params.hpp"
#include "utils/content/hashing.hpp"
#include "utils/paths/operations.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::session {

namespace {

constexpr std::string_view kLogTarget = "remote_api::handlers::session::lookup";

// An equal project hash settles the question; failing that, the directories are compared, which
// accepts a folder whose text differs but still matches. A session that no longer exists gives
// false, not an error, so the caller treats it like one of another project.
platform::async::Task<Result<bool>> session_belongs_to_project(AppPtr app, std::string session_id,
                                                               std::string project_directory) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Err(db_utils::database_not_ready());
    // When the directory has no normalised form, its trimmed text is used for both the hash and
    // the comparison.
    auto identity = utils::paths::normalize_project_directory_for_identity(project_directory)
                        .value_or(std::string(utils::text::trim(project_directory)));
    auto session = co_await platform::async::spawn_blocking(
        [sessions, session_id] { return sessions->get_session_by_id(session_id); });
    if (!session) co_return Err(std::move(session).error());
    if (!*session) co_return false;
    if ((*session)->project_hash == utils::content::hash_string(identity)) co_return true;
    co_return utils::paths::project_directories_match((*session)->project_directory, identity);
}

} // namespace

// An id without a session is a success with a null "session"; errors are left for bad params and a
// failed lookup.
platform::async::Task<DispatchResult> handle_session_get(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<SessionIdRpcParams>(std::move(params), "session.get");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto id = params::required_non_blank(std::move(request->session_id), "sessionId");
    if (!id) co_return std::unexpected(std::move(id).error());
    auto session = co_await commands::project::sessions::lifecycle::get_session(std::move(app), std::move(*id));
    if (!session) co_return std::unexpected(RpcError::from_app_error(std::move(session).error()));
    co_return nlohmann::json{{"session", *session ? runtime::to_json_value(**session) : nlohmann::json(nullptr)}};
}

// The active id is a setting of its own, so it can outlast its session or name one of another
// folder; it is checked against the repository before it is given out. No stored id, a blank one
// and a stale one all answer a null "sessionId".
platform::async::Task<DispatchResult> handle_session_get_active(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<SessionActiveRpcParams>(std::move(params), "session.getActive");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto directory = params::required_non_blank(std::move(request->project_directory), "projectDirectory");
    if (!directory) co_return std::unexpected(std::move(directory).error());
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return std::unexpected(RpcError::from_app_error(std::move(settings).error()));
    auto active = co_await commands::settings::get_active_session_id(std::move(*settings), *directory);
    if (!active) co_return std::unexpected(RpcError::from_app_error(std::move(active).error()));
    // The trimmed text is copied into a string of its own. A missing id becomes the empty string
    // here and so takes the same exit as a blank one.
    const std::string id(*active ? utils::text::trim(**active) : std::string_view());
    if (id.empty()) co_return nlohmann::json{{"sessionId", nullptr}};
    // id is passed as a copy because the log line and the answer still need it; app has its last
    // use here.
    auto belongs = co_await session_belongs_to_project(std::move(app), id, *directory);
    if (!belongs) co_return std::unexpected(RpcError::from_app_error(std::move(belongs).error()));
    if (!*belongs) {
        // The stored row stays: the desktop records it and corrects it itself.
        LOG_WARN(kLogTarget, "Ignoring stale active session '{}' for project '{}'", id, *directory);
        co_return nlohmann::json{{"sessionId", nullptr}};
    }
    co_return nlohmann::json{{"sessionId", id}};
}

} // namespace tovalo::remote_api::handlers::session
