/*
 * Loads a session in two stages: a plain read on the blocking pool, then a reconciliation of its
 * chat settings. The first read settles whether the session exists and is kept as the fallback
 * answer. Only a failing first stage, or a missing repository, becomes an error for the caller.
 */
#include "commands/project/sessions/lifecycle/get_session.hpp"

#include "commands/project/sessions/workspace/chat_settings/reconciliation.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::lifecycle {

namespace {

// The flag records the state before reconciliation was tried, which decides how much of the
// fallback can be shown.
struct StoredSession {
    runtime::Session session;
    bool needs_reconciliation = false;
};

Result<std::optional<StoredSession>> read_stored(const db_utils::SessionRepository& sessions,
                                                 const std::string& session_id) {
    auto session = TRY(sessions.get_session_by_id(session_id));
    if (!session) return std::optional<StoredSession>();
    // Asked only for a session that exists; an error here fails the whole read.
    const bool needs = TRY(sessions.chat_settings_need_reconciliation(session_id));
    return std::optional<StoredSession>(StoredSession{std::move(*session), needs});
}

platform::async::Task<Result<std::optional<StoredSession>>> read_stored_on_pool(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::string session_id) {
    // The closure owns the repository handle and the id, because this plain function returns its
    // task without waiting for the work.
    return platform::async::spawn_blocking([sessions = std::move(sessions), session_id = std::move(session_id)] {
        return read_stored(*sessions, session_id);
    });
}

} // namespace

platform::async::Task<Result<std::optional<runtime::Session>>> get_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Err(AppError::internal_error("The session repository is not initialized."));
    auto stored = co_await read_stored_on_pool(std::move(sessions), session_id);
    if (!stored) co_return Err(std::move(stored).error());
    if (!*stored) co_return std::optional<runtime::Session>();

    auto reconciled = co_await workspace::chat_settings::reconciliation::ensure_session_chat_settings(app, session_id);
    if (reconciled) co_return std::optional<runtime::Session>(std::move(*reconciled));

    LOG_WARN("commands::project::sessions::lifecycle",
             "Session '{}' chat settings could not be reconciled while loading the session: {}", session_id,
             reconciled.error().to_string());
    runtime::Session session = std::move((*stored)->session);
    // Only the session was moved out above, so the flag is still readable. Settings that needed no
    // reconciliation keep their model and effort, and the access mode and revision stay in both
    // cases.
    if ((*stored)->needs_reconciliation) {
        session.chat_settings.model.reset();
        session.chat_settings.reasoning_effort.reset();
    }
    co_return std::optional<runtime::Session>(std::move(session));
}

} // namespace tovalo::commands::project::sessions::lifecycle
