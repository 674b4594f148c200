#include "agents/codex/models/chat_settings.hpp"

#include "commands/project/sessions/workspace/chat_settings/catalog.hpp"
#include "commands/project/sessions/workspace/chat_settings/chat_pairs.hpp"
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
namespace chat_pairs = commands::project::sessions::workspace::chat_settings::chat_pairs;
using runtime::SessionChatSettingsPair;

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
                                         const std::optional<std::string>& agent,
                                         const std::vector<runtime::ChatModelOption>& catalog) {
    auto session = TRY(sessions.require_session(session_id));
    const bool unreconciled = TRY(sessions.chat_settings_need_reconciliation(session_id));
    const auto stored = session.chat_settings.canonical_pair();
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
    std::optional<SessionChatSettingsPair> stored_candidate;
    if (stored && *stored) {
        stored_candidate = checked_candidate(catalog, **stored, session_id,
                                             "Ignoring unavailable stored chat settings for session '{}': {}");
    }
    std::optional<SessionChatSettingsPair> stored_model_candidate;
    const auto& stored_model = session.chat_settings.model;
    if (stored_model && !utils::text::trim(*stored_model).empty()) {
        auto requested = chat_pairs::resolve_requested_catalog_chat_pair(
            catalog, std::string(utils::text::trim(*stored_model)), std::nullopt);
        if (requested) {
            stored_model_candidate = std::move(*requested);
        } else {
            LOG_WARN(kChatSettingsFixUpLogTarget,
                     "Ignoring unavailable partial legacy chat settings for session '{}': {}", session_id,
                     requested.error().to_string());
        }
    }

    std::optional<SessionChatSettingsPair> chosen;
    if (imported_first && imported_candidate) chosen = imported_candidate;
    if (!chosen) chosen = stored_candidate;
    if (!chosen) chosen = imported_candidate;
    if (!chosen) chosen = stored_model_candidate;
    if (!chosen) chosen = TRY(chat_pairs::resolve_saved_or_default_chat_pair(*settings, catalog, agent));

    if (unreconciled) {
        const auto changed = TRY(sessions.reconcile_chat_settings(session_id, chosen->model, chosen->reasoning_effort));
        // No row changed: another writer reconciled first, or the session is gone
        // (require_session then answers "Session not found: {}").
        (void)changed;
        session = TRY(sessions.require_session(session_id));
    } else {
        session = TRY(sessions.initialize_chat_settings_if_missing(session_id, *chosen)).session;
    }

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
    std::optional<SessionChatSettingsPair> imported, std::optional<std::string> agent,
    std::vector<runtime::ChatModelOption> catalog) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!sessions || !settings) co_return Err(AppError::internal_error("The session repositories are not initialized."));
    auto answer = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), settings = std::move(settings), session_id = std::move(session_id),
         imported = std::move(imported), agent = std::move(agent), catalog = std::move(catalog)] {
            return ensure_blocking(*sessions, settings, session_id, imported, agent, catalog);
        });
    co_return answer;
}

} // namespace tovalo::agents::codex::models::chat_settings
