/*
 * Brings a session's stored model and reasoning effort in line with a model catalog.
 * reconcile_session_chat_settings checks the session's thread link, leases its app-server, lists
 * the models, takes the authority lock and then calls ensure_session_chat_settings_with_catalog.
 * That function moves the database work to the blocking pool, where ensure_blocking picks a pair
 * from a chain of candidates, writes it and checks what was stored. A successful reconciliation
 * hands the lock back still held, so the caller can act on the settings before another holder of
 * the lock changes them.
 */
#include "agents/codex/models/chat_settings.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "chat/chat_settings/catalog.hpp"
#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/chat_settings/remembered_pairs.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::models::chat_settings {

namespace {

constexpr std::string_view kChatSettingsFixUpLogTarget = "agents::codex::models::chat_settings";

namespace catalog_rules = commands::project::sessions::workspace::chat_settings::catalog;
namespace remembered = commands::project::sessions::workspace::chat_settings::remembered;
using runtime::SessionChatSettingsPair;

// Turns a pair the catalog rejects into a warning and nullopt, so that the next candidate gets its
// turn instead of the whole call failing. The warning is a format string checked only at run time:
// its placeholders receive the session id first and the error text second, and one that asks for
// more arguments makes fmt throw.
std::optional<SessionChatSettingsPair> checked_candidate(const std::vector<runtime::ChatModelOption>& catalog,
                                                         const SessionChatSettingsPair& pair,
                                                         std::string_view session_id, std::string_view warning) {
    auto checked = catalog_rules::resolve_catalog_chat_pair(catalog, pair.model, pair.reasoning_effort);
    if (checked) return std::move(*checked);
    LOG_WARN(kChatSettingsFixUpLogTarget, "{}",
             fmt::format(fmt::runtime(warning), session_id, checked.error().to_string()));
    return std::nullopt;
}

// What the whole fix-up does on the blocking pool: every step reads or writes
// the database, and the remembered pair is read from the settings.
Result<runtime::Session> ensure_blocking(const db_utils::SessionRepository& sessions,
                                         const std::shared_ptr<db_utils::SettingsRepository>& settings,
                                         const std::string& session_id,
                                         const std::optional<SessionChatSettingsPair>& imported,
                                         const std::optional<db_utils::ChatSettingsScope>& scope,
                                         const std::vector<runtime::ChatModelOption>& catalog) {
    auto session = TRY(sessions.require_session(session_id));
    const bool unreconciled = TRY(sessions.chat_settings_need_reconciliation(session_id));
    // Has three outcomes: an error, no pair, or a pair. An error is not returned here; the session
    // goes on to the candidates below, and only the check after the write reports a pair that
    // still cannot be read.
    const auto stored = session.chat_settings.canonical_pair();
    // If the catalog rejects the pair of a reconciled session, TRY ends the call with that error.
    // No replacement is chosen, and an imported pair is not looked at on this path.
    if (!unreconciled && stored && *stored) {
        // A reconciled valid pair is only checked, never changed.
        TRY(catalog_rules::resolve_catalog_chat_pair(catalog, (*stored)->model, (*stored)->reasoning_effort));
        return session;
    }
    const bool imported_first = unreconciled;

    std::optional<SessionChatSettingsPair> imported_candidate;
    if (imported) {
        imported_candidate = checked_candidate(catalog, *imported, session_id,
                                               "Ignoring unavailable imported chat settings for session '{}': {}");
    }
    // A reconciled session that gets this far has no readable pair, so this candidate can only be
    // filled for an unreconciled one.
    std::optional<SessionChatSettingsPair> stored_candidate;
    if (stored && *stored) {
        stored_candidate = checked_candidate(catalog, **stored, session_id,
                                             "Ignoring unavailable stored chat settings for session '{}': {}");
    }
    // Tries the stored model by itself and leaves the effort to the resolver. This also helps when
    // a full pair was rejected above: if only its effort is no longer offered, the model can still
    // be kept. A blank model counts as none.
    std::optional<SessionChatSettingsPair> stored_model_candidate;
    const auto& stored_model = session.chat_settings.model;
    if (stored_model && !utils::text::trim(*stored_model).empty()) {
        auto requested = catalog_rules::resolve_requested_catalog_chat_pair(
            catalog, std::string(utils::text::trim(*stored_model)), std::nullopt);
        if (requested) {
            stored_model_candidate = std::move(*requested);
        } else {
            LOG_WARN(kChatSettingsFixUpLogTarget,
                     "Ignoring unavailable partial legacy chat settings for session '{}': {}", session_id,
                     requested.error().to_string());
        }
    }

    // The first filled candidate wins. For an unreconciled session whose imported pair was
    // rejected and whose stored pair passed, the stored pair is taken and the remembered settings
    // are never read.
    std::optional<SessionChatSettingsPair> chosen;
    if (imported_first && imported_candidate) chosen = imported_candidate;
    if (!chosen) chosen = stored_candidate;
    if (!chosen) chosen = imported_candidate;
    if (!chosen) chosen = stored_model_candidate;
    // Reached only when the session itself gave nothing usable. An error while reading the
    // remembered pair ends the call rather than falling through to the catalog's default; without
    // a scope the default is next.
    if (!chosen && scope) chosen = TRY(remembered::resolve_saved_or_default_chat_pair(*settings, *scope, catalog));
    if (!chosen) chosen = TRY(catalog_rules::default_catalog_chat_pair(catalog));

    if (unreconciled) {
        const auto changed = TRY(sessions.reconcile_chat_settings(session_id, chosen->model, chosen->reasoning_effort));
        // No row changed: another writer reconciled first, or the session is gone
        // (require_session then answers "Session not found: {}").
        (void)changed;
        // The earlier copy predates the write, so the row is read again. The answer then carries
        // the pair that is in the database, which need not be the chosen one.
        session = TRY(sessions.require_session(session_id));
    } else {
        session = TRY(sessions.initialize_chat_settings_if_missing(session_id, *chosen)).session;
    }

    // Checks the session about to be returned, not the chosen pair. An unreadable pair is a
    // database error and an absent one a conflict, so success means that the returned session has
    // a pair.
    auto written = session.chat_settings.canonical_pair();
    if (!written) return Err(AppError::database_error(written.error()));
    if (!*written) {
        return Err(AppError::conflict(fmt::format("Session '{}' chat settings were not initialized", session_id)));
    }
    return session;
}

} // namespace

platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings_with_catalog(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::optional<SessionChatSettingsPair> imported, auth::owned_runtime::AppOwnedCodexRuntime runtime,
    std::vector<runtime::ChatModelOption> catalog) {
    // A storage profile id that is not canonical remembers nothing; the
    // catalog's default stands in for its pair.
    std::optional<db_utils::ChatSettingsScope> scope;
    if (auto profile = ProfileId::parse(runtime.storage_profile_id)) {
        scope = db_utils::ChatSettingsScope::codex(std::move(*profile));
    } else {
        LOG_WARN(kChatSettingsFixUpLogTarget, "No remembered chat settings for Codex profile '{}': {}",
                 runtime.storage_profile_id, profile.error().to_string());
    }
    // Both repositories are checked before the work is posted, because the closure dereferences
    // them without a further check.
    auto sessions = app->try_state<db_utils::SessionRepository>();
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!sessions || !settings) co_return Err(AppError::internal_error("The session repositories are not initialized."));
    // The closure owns everything it uses, so the worker thread holds no reference into this
    // coroutine's frame. ensure_blocking takes references to those captures, which live as long as
    // its call.
    auto answer = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), settings = std::move(settings), session_id = std::move(session_id),
         imported = std::move(imported), scope = std::move(scope), catalog = std::move(catalog)] {
            return ensure_blocking(*sessions, settings, session_id, imported, scope, catalog);
        });
    co_return answer;
}

platform::async::Task<Result<void>> recover_session_imported_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto settings = CO_TRY(db_utils::registered_settings(*app));
    // The id is copied into the closure, not moved, because the error text below still needs it.
    auto link = co_await platform::async::spawn_blocking(
        [settings = std::move(settings), session_id] { return settings->get_codex_session_link(session_id); });
    if (!link) co_return Err(std::move(link).error());
    // The outer Result has already been checked; an empty inner value means no link and passes.
    // The status compares exactly, so "Available" would be refused too.
    if (*link && (*link)->status != "available") {
        co_return Err(AppError::validation_error(fmt::format(
            "Codex history for session '{}' is unavailable because its legacy storage is outside Tovalo", session_id)));
    }
    co_return Result<void>{};
}

platform::async::Task<Result<commands::project::sessions::workspace::chat_settings::reconciliation::SessionWithAuthority>>
reconcile_session_chat_settings(std::shared_ptr<platform::shell::AppHandle> app, runtime::Session session) {
    // Comes first so that a session with an unavailable link is refused before an app-server is
    // leased for it.
    auto recovered = co_await recover_session_imported_chat_settings(app, session.id);
    if (!recovered) co_return Err(std::move(recovered).error());
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(
        app, session.id);
    if (!leased) co_return Err(std::move(leased).error());
    // Listed before the lock is taken, so a slow app-server does not keep others waiting for the
    // authority.
    auto listed = co_await leased->client->list_models();
    if (!listed) co_return Err(std::move(listed).error());

    // Held in this frame from here on: an error return below releases it, and only success moves
    // it out to the caller.
    auto authority = co_await commands::project::sessions::chat_settings_authority_lock().lock();
    // No imported pair is passed, so the choice starts from what the session has stored.
    auto stored = co_await ensure_session_chat_settings_with_catalog(app, session.id, std::nullopt, leased->runtime,
                                                                     std::move(*listed));
    if (!stored) co_return Err(std::move(stored).error());
    // The lease and the client go with this frame; the authority goes on.
    co_return commands::project::sessions::workspace::chat_settings::reconciliation::SessionWithAuthority{
        std::move(*stored), std::move(authority)};
}

} // namespace tovalo::agents::codex::models::chat_settings
