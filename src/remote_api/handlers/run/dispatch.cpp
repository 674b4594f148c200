/*
 * Hands a run request to the shared table dispatcher and supplies the session and page size checks
 * the run handlers share. Both session checks go through one blocking repository read of the id's
 * base session, so a derived session is judged by its base row. Failures travel as RpcError values
 * inside std::expected, so a caller has to co_await the check and return its error before going
 * on. No state is kept between calls.
 */
#include "remote_api/handlers/run/dispatch.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/remote_methods.hpp"
#include "utils/paths/operations.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::run {

namespace {

using SessionRead = Result<std::optional<runtime::Session>>;

} // namespace

// The stored row of the id's base session; the record is read, never changed.
platform::async::Task<std::expected<std::optional<runtime::Session>, RpcError>> read_base_session(
    AppPtr app, std::string session_id) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
    // The read runs as blocking work, so the coroutine's own thread stays free meanwhile. The
    // lambda owns the repository handle and its copy of the base id, and so borrows nothing from
    // this frame.
    SessionRead read = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), base = std::string(utils::sessions::base_session_id(session_id))] {
            return sessions->get_session_by_id(base);
        });
    if (!read) co_return std::unexpected(RpcError::from_app_error(std::move(read).error()));
    // Two layers come back: an error means the read failed, an empty optional means it worked but
    // found no row. Callers have to test both before dereferencing.
    co_return std::move(*read);
}

platform::async::Task<DispatchResult> dispatch(RpcRequest request, AppPtr app) {
    return dispatch_in_namespace("run", std::move(request), std::move(app), std::nullopt);
}

platform::async::Task<VoidResult> validate_session_project_directory(AppPtr app, std::string session_id,
                                                                     std::string project_directory) {
    const std::string directory(utils::text::trim(project_directory));
    if (directory.empty()) co_return std::unexpected(RpcError::invalid_params("projectDirectory cannot be blank"));
    auto session = co_await read_base_session(app, session_id);
    if (!session) co_return std::unexpected(std::move(session).error());
    if (!*session) {
        co_return std::unexpected(
            RpcError::invalid_params(fmt::format("Unknown appSessionId/sessionId: {}", error::cap_input(session_id))));
    }
    // Uses the same comparison as session_belongs_to_project, so this check and the project filter
    // of the run list agree on which sessions a directory owns.
    if (!files::same_project_directory((*session)->project_directory, directory)) {
        co_return std::unexpected(RpcError::invalid_params(
            fmt::format("Session '{}' does not belong to projectDirectory '{}'",
                        error::cap_input(utils::sessions::base_session_id(session_id)), error::cap_input(directory))));
    }
    co_return VoidResult{};
}

platform::async::Task<VoidResult> validate_session_exists(AppPtr app, std::string session_id) {
    auto session = co_await read_base_session(app, session_id);
    if (!session) co_return std::unexpected(std::move(session).error());
    if (!*session) co_return std::unexpected(RpcError::invalid_params(fmt::format("Unknown appSessionId: {}", error::cap_input(session_id))));
    co_return VoidResult{};
}

// The runtime's wall clock, which tests can set, as the run registry reads it.
std::int64_t now_ms() { return chat::runs::registry::chat_run_clock_ms(); }

std::expected<std::uint32_t, RpcError> validate_chat_timeline_page_size(std::uint32_t page_size) {
    // Out of range sizes are refused, not clamped as the run list does: 0 and 641 fail, 1 and 640
    // pass unchanged.
    if (page_size < 1 || page_size > kMaxRemoteChatPageSize) {
        return std::unexpected(
            RpcError::invalid_params(fmt::format("pageSize must be between 1 and {}", kMaxRemoteChatPageSize)));
    }
    return page_size;
}

} // namespace tovalo::remote_api::handlers::run
