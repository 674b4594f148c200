/*
 * Picks the chat model and effort of a session bound to a Claude conversation and stores them
 * where the session still lacks one. initialize_session_chat_settings drives the flow: it loads
 * the offered models, asks conversation_chat_model for the conversation's own model, then takes
 * the chat-settings authority and runs store_chosen_pair on the blocking pool. The first two steps
 * wait on other work and must stay ahead of the lock, or other writers would be held up for as
 * long as they take. The caller receives the lock guard along with the stored session.
 */
#include "agents/claude/sessions/chat_settings.hpp"

#include "agents/claude/conversations/conversations.hpp"
#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/catalog.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "chat/chat_settings/catalog.hpp"
#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/chat_settings/remembered_pairs.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/session_maintenance/session_maintenance.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::agents::claude::sessions {

namespace {

namespace catalog_rules = commands::project::sessions::workspace::chat_settings::catalog;
namespace remembered = commands::project::sessions::workspace::chat_settings::remembered;
using commands::project::sessions::workspace::chat_settings::reconciliation::SessionWithAuthority;
using tovalo::runtime::ChatModelOption;
using tovalo::runtime::SessionChatSettingsPair;

// Decided and written under the held authority, on the blocking pool.
Result<tovalo::runtime::Session> store_chosen_pair(const db_utils::SettingsRepository& settings,
                                                    const db_utils::SessionRepository& sessions,
                                                    const std::string& session_id,
                                                    const std::optional<std::string>& conversation_model,
                                                    const std::vector<ChatModelOption>& options) {
    SessionChatSettingsPair pair;
    // The conversation's model counts only while the catalog lists exactly that name. With options
    // A and B, a conversation on B gets B, while one on C, or one without a model, falls through
    // to the saved or default pair instead of failing.
    if (conversation_model && std::ranges::find(options, *conversation_model, &ChatModelOption::model) != options.end()) {
        // No effort is requested, which leaves that choice to the catalog rules.
        pair = TRY(catalog_rules::resolve_requested_catalog_chat_pair(options, *conversation_model, std::nullopt));
    } else {
        pair = TRY(remembered::resolve_saved_or_default_chat_pair(settings, db_utils::ChatSettingsScope::claude(),
                                                                   options));
    }
    // Fills only a missing model or effort: a writer that initialised the
    // session meanwhile keeps its pair.
    return TRY(sessions.initialize_chat_settings_if_missing(session_id, pair)).session;
}

} // namespace

platform::async::Task<Result<std::optional<std::string>>> conversation_chat_model(
    std::shared_ptr<platform::shell::AppHandle> app, tovalo::runtime::Session session) {
    auto pool = CO_TRY(claude::pool(*app));
    // A session without a binding stops here with an error, unlike a bound conversation that
    // merely has no model.
    auto conversation_id = co_await runtime::storage::binding(std::move(pool), session.id);
    if (!conversation_id) co_return Err(std::move(conversation_id).error());
    auto inspected = co_await conversations::inspect(app, session.project_directory, std::move(*conversation_id));
    if (!inspected) {
        // An unknown conversation becomes an empty model, so initialization can go on with the
        // fallback pair. Other errors are passed on: swallowing them would store a fallback that
        // later calls keep, since only missing values are filled in.
        if (inspected.error().code() == "NOT_FOUND_ERROR") co_return std::optional<std::string>();
        co_return Err(std::move(inspected).error());
    }
    co_return std::move(inspected->model);
}

platform::async::Task<Result<SessionWithAuthority>> initialize_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, tovalo::runtime::Session session) {
    auto options = co_await runtime::catalog::models(app, session.project_directory);
    if (!options) co_return Err(std::move(options).error());
    auto conversation_model = co_await conversation_chat_model(app, session);
    if (!conversation_model) co_return Err(std::move(conversation_model).error());

    auto settings = CO_TRY(db_utils::registered_settings(*app));
    auto sessions = services::agent_tools::session_maintenance::session_repo(*app);
    if (!sessions) co_return Err(AppError::internal_error("The session repository is not initialized."));

    auto authority = co_await commands::project::sessions::chat_settings_authority_lock().lock();
    // The closure owns everything it uses because it runs outside this coroutine. The guard stays
    // in this frame meanwhile, so the lock covers both the choice and the write.
    auto stored = co_await platform::async::spawn_blocking(
        [settings = std::move(settings), sessions = std::move(sessions), session_id = session.id,
         conversation_model = std::move(*conversation_model), options = std::move(*options)] {
            return store_chosen_pair(*settings, *sessions, session_id, conversation_model, options);
        });
    // A failure drops the guard with the frame.
    if (!stored) co_return Err(std::move(stored).error());
    co_return SessionWithAuthority{std::move(*stored), std::move(authority)};
}

} // namespace tovalo::agents::claude::sessions
