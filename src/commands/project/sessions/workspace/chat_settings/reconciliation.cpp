/*
 * Produces a session whose chat settings are reconciled, together with the authority guard under
 * which that was settled. An already initialised session is answered after a short database read;
 * any other is loaded and passed to the agent dispatch, which may take long. One public entry
 * keeps the guard for the caller and the other drops it and returns the plain session.
 */
#include "commands/project/sessions/workspace/chat_settings/reconciliation.hpp"

#include "agents/dispatch/selection/reconcile_session_chat_settings.hpp"
#include "commands/project/sessions/session_access.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/session_maintenance/session_maintenance.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation {

namespace {

// Moves the two database reads off the coroutine's thread. The caller holds the authority while it
// awaits this.
platform::async::Task<Result<std::optional<runtime::Session>>> read_initialized_on_pool(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::string session_id) {
    return platform::async::spawn_blocking([sessions = std::move(sessions), session_id = std::move(session_id)] {
        return read_initialized_session_chat_settings(*sessions, session_id);
    });
}

platform::async::Task<Result<SessionWithAuthority>> reconcile_with_authority(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto sessions = services::agent_tools::session_maintenance::session_repo(*app);
    if (!sessions) co_return Err(AppError::internal_error("The session repository is not initialized."));

    // The fast path decides under the authority: an initialised session goes
    // out with the guard still held, and no catalog is read.
    auto authority = co_await chat_settings_authority_lock().lock();
    // The repository pointer and the id are copied here, because the slow path below still needs
    // both.
    auto initialized = co_await read_initialized_on_pool(sessions, session_id);
    if (!initialized) co_return Err(std::move(initialized).error());
    // Two layers are opened: the outer one says the read succeeded, the inner one whether the
    // session was initialised. An empty inner value is no error and leads on to the slow path.
    if (*initialized) co_return SessionWithAuthority{std::move(**initialized), std::move(authority)};

    // Everything that may wait on an agent runs without the authority; the
    // agent's step takes it again to decide and write.
    authority.reset();
    // Loaded afresh after the release. The session may change between this read and the agent's
    // step, which is why that step decides again under the authority.
    auto session = co_await session_access::require_session(std::move(sessions), std::move(session_id));
    if (!session) co_return Err(std::move(session).error());
    auto reconciled =
        co_await agents::dispatch::selection::reconcile_session_chat_settings(std::move(app), std::move(*session));
    co_return reconciled;
}

} // namespace

// The guard travels inside the result, so the authority stays held for as long as the caller keeps
// it.
platform::async::Task<Result<SessionWithAuthority>>
StoredSessionChatSettingsReconciler::ensure_session_chat_settings_with_authority(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto reconciled = co_await reconcile_with_authority(std::move(app), std::move(session_id));
    co_return reconciled;
}

platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto reconciled = co_await reconcile_with_authority(std::move(app), std::move(session_id));
    if (!reconciled) co_return Err(std::move(reconciled).error());
    // Released before the session is handed on, so a caller of this variant can take the authority
    // itself without waiting on its own guard.
    reconciled->authority.reset();
    co_return std::move(reconciled->session);
}

bool session_has_canonical_chat_pair(const runtime::Session& session) {
    // The pair has two layers as well: a failed reading and a reading that holds no pair both
    // count as not canonical.
    const auto pair = session.chat_settings.canonical_pair();
    return pair && pair->has_value();
}

Result<std::optional<runtime::Session>> read_initialized_session_chat_settings(
    const db_utils::SessionRepository& sessions, std::string_view session_id) {
    auto session = TRY(sessions.require_session(session_id));
    const bool unreconciled = TRY(sessions.chat_settings_need_reconciliation(session_id));
    // Both conditions are needed: a session flagged as reconciled but without a complete pair, or
    // one with a pair but still flagged, comes back as none and is reconciled.
    if (!unreconciled && session_has_canonical_chat_pair(session)) return std::optional<runtime::Session>(std::move(session));
    return std::optional<runtime::Session>();
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation
