/*
 * Finds the app session that already holds a Codex thread, or ties a thread to a session. The
 * lookup goes from the active profile and thread id to the link's owner, then to the session row,
 * and ends in the same internal attach step that new sessions use. Repository calls block, so they
 * run through spawn_blocking with their own copies of the shared pointers. The first failed Result
 * ends the coroutine and is passed to the caller.
 */
#include "agents/codex/session/attachment.hpp"

#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "agents/codex/history/session_access/existing_sessions/attach.hpp"
#include "chat/chat_settings/session_chat_settings.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/paths/operations.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::agents::codex::session::attachment {

namespace {

using platform::async::Task;
using tovalo::runtime::Session;

constexpr std::string_view kLogTarget = "agents::codex::session::attachment";

// Turns absent app state into an error, so callers can dereference the pointer once the Result has
// been tested.
Result<std::shared_ptr<db_utils::SessionRepository>> session_repository(const platform::shell::AppHandle& app) {
    auto sessions = app.try_state<db_utils::SessionRepository>();
    if (!sessions) return Err(AppError::internal_error("The session repository is not initialized."));
    return sessions;
}

// The parameters run session, directory, thread, while the history call takes session, thread,
// directory. All three are std::string here, so the compiler would not notice a swapped pair.
Task<Result<void>> attach(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                          std::string project_directory, std::string thread_id) {
    auto attached = co_await history::session_access::existing_sessions::
        attach_existing_codex_app_server_session_to_app_session(std::move(app), std::move(session_id),
                                                                std::move(thread_id), std::move(project_directory));
    if (!attached) co_return Err(std::move(attached).error());
    co_return Result<void>{};
}

} // namespace

// An empty optional is a success and has two causes: the thread has no link for this profile, or
// its link named a session that is gone and was just deleted.
Task<Result<std::optional<Session>>> existing_session_for_attachment(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string thread_id,
                                                                     std::string project_root_directory,
                                                                     std::string project_directory) {
    // Two layers are tested in turn: the outer Result fails when the profile cannot be determined,
    // the inner optional is empty when none is selected.
    auto profile = co_await auth::active_codex_auth_profile_id(app);
    if (!profile) co_return Err(std::move(profile).error());
    if (!*profile) {
        co_return Err(AppError::validation_error("Select an Tovalo Codex profile before attaching a thread."));
    }
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto sessions = session_repository(*app);
    if (!sessions) co_return Err(std::move(sessions).error());

    // The lambda copies thread_id instead of moving it, because the log line, both mismatch errors
    // and the reattachment still need it.
    auto owner = co_await platform::async::spawn_blocking([settings = *settings, profile = **profile, thread_id] {
        return settings->get_codex_session_link_owner(profile, thread_id);
    });
    if (!owner) co_return Err(std::move(owner).error());
    if (!*owner) co_return std::optional<Session>{};
    // The owner carries two ids that must not be mixed up: base_session_id finds the session row,
    // app_session_id names the link and its lock.
    auto linked = co_await platform::async::spawn_blocking(
        [sessions = *sessions, base = (*owner)->base_session_id] { return sessions->get_session_by_id(base); });
    if (!linked) co_return Err(std::move(linked).error());

    if (!*linked) {
        LOG_WARN(kLogTarget, "Removing orphaned Codex session link '{}' for missing app session '{}'", thread_id,
                 (*owner)->base_session_id);
        // The lock object lives until this block is left, so the deletion completes while it is
        // held.
        auto lock = co_await history::lock_restart_history_source_mutation_for_session((*owner)->app_session_id);
        auto removed = co_await platform::async::spawn_blocking(
            [settings = *settings, id = (*owner)->app_session_id] { return settings->delete_codex_session_link(id); });
        if (!removed) co_return Err(std::move(removed).error());
        co_return std::optional<Session>{};
    }

    // This reference points into linked, which is moved from at the reattachment below, so session
    // must not be read after that call.
    const Session& session = **linked;
    // Both project checks run before the reattachment, so a session that belongs elsewhere is
    // refused without its attachment being touched.
    if (!utils::paths::project_directories_match(session.project_directory, project_directory)) {
        co_return Err(AppError::validation_error(fmt::format("Codex session '{}' is already attached to session '{}' in project '{}'",
                                                             thread_id, session.id, session.project_directory)));
    }
    if (!utils::paths::project_directories_match(session.project_root_directory, project_root_directory)) {
        co_return Err(AppError::validation_error(
            fmt::format("Codex session '{}' is already attached to session '{}' owned by project root '{}'", thread_id,
                        session.id, session.project_root_directory)));
    }
    auto reattached = co_await session_attached_to_thread(std::move(app), std::move(**linked), std::move(thread_id));
    if (!reattached) co_return Err(std::move(reattached).error());
    co_return std::optional<Session>(std::move(*reattached));
}

Task<Result<Session>> session_attached_to_thread(std::shared_ptr<platform::shell::AppHandle> app, Session session,
                                                 std::string thread_id) {
    // The session fields are copied and app is shared, since the reread below needs both the id
    // and the repository.
    auto attached = co_await attach(app, session.id, session.project_directory, std::move(thread_id));
    if (!attached) co_return Err(std::move(attached).error());
    auto sessions = session_repository(*app);
    if (!sessions) co_return Err(std::move(sessions).error());
    // The attachment may have changed the stored row, so the session passed in is not returned.
    // The result has no empty case, unlike the optional lookup by get_session_by_id above.
    auto reread = co_await platform::async::spawn_blocking(
        [sessions = std::move(*sessions), id = session.id] { return sessions->require_session(id); });
    co_return reread;
}

Task<Result<void>> initialize_new_session(std::shared_ptr<platform::shell::AppHandle> app, Session session,
                                          std::optional<std::string> thread_id) {
    // Just one branch runs, which is why both may move app. The settings step is not called here
    // when a thread is given.
    if (thread_id) {
        auto attached = co_await attach(std::move(app), session.id, session.project_directory, std::move(*thread_id));
        co_return attached;
    }
    auto ensured = co_await commands::project::sessions::ensure_session_chat_settings(std::move(app), session.id);
    if (!ensured) co_return Err(std::move(ensured).error());
    co_return Result<void>{};
}

} // namespace tovalo::agents::codex::session::attachment
