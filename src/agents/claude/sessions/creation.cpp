/*
 * Connects sessions with Claude conversations through the stored binding. existing_session follows
 * a binding from the conversation to its session and checks the project directory.
 * initialize_new_session works the other way: it names the session after a saved conversation or
 * generates a fresh id, writes the binding and then has the chat settings filled in.
 */
#include "agents/claude/sessions/creation.hpp"

#include "agents/claude/conversations/conversations.hpp"
#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "chat/chat_settings/session_chat_settings.hpp"
#include "chat/sessions/conversation_naming.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::agents::claude::sessions {

using platform::async::Task;
using tovalo::runtime::Session;

Task<Result<std::optional<Session>>> existing_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string conversation_id, std::string project_directory) {
    auto pool = claude::pool(*app);
    if (!pool) co_return Err(std::move(pool).error());
    auto owner = co_await runtime::storage::owner(std::move(*pool), std::move(conversation_id));
    if (!owner) co_return Err(std::move(owner).error());
    if (!*owner) co_return std::optional<Session>{};
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Err(AppError::internal_error("The session repository is not initialized."));
    // The repository call is synchronous, so it runs on the blocking pool. A failed load is
    // returned as an error and not as a missing owner, so a bound conversation is not mistaken for
    // a free one.
    auto session = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), id = std::move(**owner)] { return sessions->require_session(id); });
    if (!session) co_return Err(std::move(session).error());
    if (session->project_directory != project_directory) {
        co_return Err(AppError::conflict(
            fmt::format("This Claude conversation is already open in session '{}'.", session->name)));
    }
    co_return std::optional<Session>(std::move(*session));
}

Task<Result<void>> initialize_new_session(std::shared_ptr<platform::shell::AppHandle> app, Session session,
                                          std::optional<std::string> conversation_id) {
    std::string native_id;
    if (conversation_id) {
        // Inspecting first means that a conversation that cannot be read fails before the name or
        // the binding is written. The id is passed as a copy because it is still needed for
        // native_id.
        auto saved = co_await conversations::inspect(app, session.project_directory, *conversation_id);
        if (!saved) co_return Err(std::move(saved).error());
        auto named = co_await commands::project::sessions::lifecycle::name_session_from_conversation(
            app, session.id, std::move(saved->title));
        if (!named) co_return Err(std::move(named).error());
        native_id = std::move(*conversation_id);
    } else {
        native_id = utils::ids::new_v4_uuid();
    }
    auto pool = claude::pool(*app);
    if (!pool) co_return Err(std::move(pool).error());
    auto bound = co_await runtime::storage::create_binding(std::move(*pool), session.id, std::move(native_id));
    if (!bound) co_return Err(std::move(bound).error());
    // The binding has to exist by now: conversation_chat_model finds the conversation through it
    // and fails for an unbound session.
    auto ensured = co_await commands::project::sessions::ensure_session_chat_settings(std::move(app), session.id);
    if (!ensured) co_return Err(std::move(ensured).error());
    co_return Result<void>{};
}

} // namespace tovalo::agents::claude::sessions
