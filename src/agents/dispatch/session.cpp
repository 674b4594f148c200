/*
 * Finds the session row that tells the other dispatch code which agent to use. The coroutine takes
 * the repository from the app's shared state and runs the lookup on the blocking pool, where the
 * id is first reduced to its base session.
 */
#include "agents/dispatch/session.hpp"

#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"

#include <utility>

namespace tovalo::agents::dispatch {

namespace {

Result<runtime::Session> read_base_session(const db_utils::SessionRepository& repo, const std::string& session_id) {
    // TRY returns a repository failure at once, so the empty result tested next can only mean that
    // no such row exists.
    auto found = TRY(repo.get_session_by_id(utils::sessions::base_session_id(session_id)));
    if (!found) return Err(AppError::validation_error(std::string(kChatSessionMissing)));
    return std::move(*found);
}

} // namespace

platform::async::Task<Result<runtime::Session>> session(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string session_id) {
    auto repo = app->try_state<db_utils::SessionRepository>();
    if (!repo) co_return Err(AppError::internal_error("The session repository is not initialized."));
    // The closure owns the repository pointer and the id, so the read on the other thread borrows
    // nothing from this coroutine.
    auto read = co_await platform::async::spawn_blocking(
        [repo = std::move(repo), session_id = std::move(session_id)] { return read_base_session(*repo, session_id); });
    co_return read;
}

AppError unknown_session_agent() { return AppError::internal_error("The session's agent is not known."); }

} // namespace tovalo::agents::dispatch
