/*
 * Stamps a session's latest activity in the database and announces the change.
 * touch_session_activity() resolves the shared repository and the base id, runs advance_activity()
 * through spawn_blocking, and emits the event from the row read back. An optional carries the
 * outcome between them: a session means the row changed, none means there is nothing to announce.
 */
#include "chat/sessions/activity.hpp"

#include "db_utils/session_repository.hpp"
#include "events/session_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace tovalo::chat::sessions::activity {

namespace {

// The session as it reads after a changed row; none when nothing changed.
Result<std::optional<runtime::Session>> advance_activity(const db_utils::SessionRepository& repo,
                                                         const std::string& base_id, std::int64_t at_ms) {
    // The WHERE clause repeats the value to be stored, so only a later time changes the row. With
    // created_at 100 and updated_at 250, an at_ms of 300 stores 300, while 250 or 40 matches no
    // row.
    auto changed = repo.pool()->execute(
        "UPDATE sessions SET updated_at = MAX(created_at, $1) WHERE id = $2 AND updated_at < MAX(created_at, $1)",
        {at_ms, base_id});
    if (!changed) {
        return Err(AppError::database_error(
            fmt::format("Failed to advance session activity timestamp: {}", platform::sql::error_text(changed.error()))));
    }
    // An id without a row also gives zero, so an unknown session ends as quietly as one that is
    // already up to date.
    if (*changed == 0) return std::optional<runtime::Session>{};
    auto session = TRY(repo.get_session_by_id(base_id));
    if (!session) {
        return Err(AppError::not_found_error(fmt::format("Session '{}' disappeared after activity update", base_id)));
    }
    return session;
}

} // namespace

platform::async::Task<Result<void>> touch_session_activity(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string session_id, std::int64_t at_ms) {
    auto repo = app->try_state<db_utils::SessionRepository>();
    if (!repo) co_return Err(AppError::internal_error("The session repository is not initialized."));
    std::string base_id(utils::sessions::base_session_id(session_id));
    auto advanced = co_await platform::async::spawn_blocking(
        [repo = std::move(repo), base_id = std::move(base_id), at_ms] { return advance_activity(*repo, base_id, at_ms); });
    if (!advanced) co_return Err(std::move(advanced).error());
    if (!*advanced) co_return Result<void>{};
    auto emitted = events::emit_session_updated_from_model(*app, **advanced);
    if (!emitted) {
        co_return Err(AppError::internal_error(fmt::format("Failed to emit session activity update: {}", emitted.error())));
    }
    co_return Result<void>{};
}

} // namespace tovalo::chat::sessions::activity
