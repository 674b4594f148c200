/*
 * Remembers chat choices for later use: the last-used model and effort pair by scope, and the
 * chosen access mode by agent. Repository calls are handed to spawn_blocking in closures that own
 * what they use. Functions ending in "_under_authority" take the held guard by reference, so the
 * caller keeps it alive until the task ends. Failing to remember a pair is only logged, while the
 * access mode functions return their errors.
 */
#include "chat/chat_settings/remembered.hpp"

#include "agents/codex/auth/service.hpp"
#include "chat/chat_settings/remembered_pairs.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/codex_profile_id.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered {

namespace {

// Takes its arguments by value and moves them into the closure, so the job does not depend on the
// caller's variables.
platform::async::Task<Result<void>> store_last_used_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                            db_utils::ChatSettingsScope scope,
                                                            runtime::SessionChatSettingsPair pair) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings), scope = std::move(scope), pair = std::move(pair)] {
            return settings->set_last_used_chat_settings(scope, pair);
        });
}

// The mode chosen for the agent wins, then the latest one found in its sessions, then FullAuto. A
// failed lookup returns its error at once and does not fall through to the next source.
Result<runtime::ChatAccessMode> new_session_access_mode_blocking(const db_utils::SessionRepository& sessions,
                                                                 const db_utils::SettingsRepository& settings,
                                                                 runtime::ChatAgent agent) {
    if (auto chosen = TRY(settings.get_chosen_chat_access_mode(agent))) return *chosen;
    if (auto latest = TRY(sessions.latest_chat_access_mode(agent))) return *latest;
    return runtime::ChatAccessMode::FullAuto;
}

} // namespace

platform::async::Task<void> SettingsLastUsedChatSettingsRecorder::record_last_used_chat_settings_under_authority(
    std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard&, runtime::SessionChatSettingsPair pair,
    db_utils::ChatSettingsScope scope) {
    // Taken now because scope is moved away below, while the warning still needs its text.
    const std::string scope_text = scope.debug_string();
    auto settings = db_utils::registered_settings(*app);
    // Collects a failed lookup of the repository and a failed write alike, so one warning covers
    // both.
    Result<void> stored;
    if (settings) {
        stored = co_await store_last_used_on_pool(std::move(*settings), std::move(scope), std::move(pair));
    } else {
        stored = Err(std::move(settings).error());
    }
    if (!stored) {
        LOG_WARN(kRememberedLogTarget, "Could not save last-used chat settings for {}: {}", scope_text,
                 stored.error().to_string());
    }
}

// The session is read only for its agent. Claude has a single scope, while the other path needs
// the active Codex profile to build one.
platform::async::Task<void> record_selected_chat_settings_under_authority(
    std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority,
    const runtime::Session& session, runtime::SessionChatSettingsPair pair) {
    if (session.agent == runtime::ChatAgent::Claude) {
        co_await record_last_used_chat_settings_under_authority(std::move(app), authority, std::move(pair),
                                                                db_utils::ChatSettingsScope::claude());
        co_return;
    }
    // The handle is copied here, not moved, because the final call still needs it. A failed lookup
    // is logged, but an empty result ends quietly.
    auto active = co_await agents::codex::auth::active_codex_auth_profile_id(app);
    if (!active) {
        LOG_WARN(kRememberedLogTarget, "Cannot remember Codex settings: {}", active.error().to_string());
        co_return;
    }
    // No profile selected for agent chats: nothing to remember it under.
    if (!*active) co_return;
    // The id must parse before it can form a scope; otherwise nothing is recorded.
    auto profile = agents::codex::ProfileId::parse(**active);
    if (!profile) {
        LOG_WARN(kRememberedLogTarget, "Cannot remember Codex settings: {}", profile.error().to_string());
        co_return;
    }
    co_await record_last_used_chat_settings_under_authority(std::move(app), authority, std::move(pair),
                                                            db_utils::ChatSettingsScope::codex(std::move(*profile)));
}

// Gives the outcome of the write to the caller, unlike the recording of pairs above.
platform::async::Task<Result<void>> save_chosen_access_mode_under_authority(
    std::shared_ptr<db_utils::SettingsRepository> settings, ChatSettingsAuthorityGuard&, runtime::ChatAgent agent,
    runtime::ChatAccessMode mode) {
    return platform::async::spawn_blocking([settings = std::move(settings), agent, mode] {
        return settings->set_chosen_chat_access_mode(agent, mode);
    });
}

// Both lookups run in one job, and the closure's shared pointers keep the repositories alive for
// the references passed on.
platform::async::Task<Result<runtime::ChatAccessMode>> new_session_access_mode(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::shared_ptr<db_utils::SettingsRepository> settings,
    runtime::ChatAgent agent) {
    return platform::async::spawn_blocking([sessions = std::move(sessions), settings = std::move(settings), agent] {
        return new_session_access_mode_blocking(*sessions, *settings, agent);
    });
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered
