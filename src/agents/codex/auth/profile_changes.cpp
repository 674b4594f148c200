/*
 * Makes a profile the active one, or deletes a profile together with its row, folder and cached
 * details. Both tasks hold the profile lifecycle lock to their end, so neither can overlap the
 * other or a listing. Activation writes its setting last, after the id and the folders have
 * passed. Deletion goes from plain refusals to steps that cannot be undone: it tests for turns,
 * sessions and pins, locks the history and app-server registries, stops the servers, counts linked
 * transcripts, and only then removes the row and after it the folder.
 */
#include "agents/codex/auth/profile_changes.hpp"

#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/auth/subscription_details.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/async/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace tovalo::agents::codex::auth {

namespace {

// The delete repeats the can-delete test inside its own statement, so that a
// link, pin or activation made after the test still stops it.
Result<std::uint64_t> delete_codex_profile_row(const db_utils::SettingsRepository& settings, const std::string& profile_id,
                                               const std::optional<std::string>& active) {
    // With no active profile `$2` is NULL, and `profile_id != NULL` is never true in SQL, so the
    // IS NULL branch is what lets a delete through in that case. The LIKE pattern joins to
    // `agent.chat.session.%.codex_profile_id`, so one session pinned to this profile blocks the
    // delete; the global active setting, whose key lacks the `session.` part, is covered by `$2`
    // instead.
    auto deleted = settings.pool()->execute(
        "DELETE FROM codex_profiles WHERE profile_id = $1 AND status != 'unavailable' "
        "AND ($2 IS NULL OR profile_id != $2) "
        "AND NOT EXISTS (SELECT 1 FROM codex_session_links WHERE profile_id = $1) "
        "AND NOT EXISTS (SELECT 1 FROM app_settings WHERE value = $1 AND key LIKE $3 || '%' || $4)",
        {profile_id, active, "agent.chat.session.", ".codex_profile_id"});
    if (!deleted) return Err(platform::sql::database_error("Failed to delete Codex profile", deleted.error()));
    // The row count is the verdict: 0 means that the row was missing or that a condition held it
    // back, which is no error here and is left to the caller to judge.
    return *deleted;
}

Result<void> remove_owned_profile_root(const std::filesystem::path& root) {
    std::error_code ec;
    // A root that cannot be examined (gone, say) has nothing to remove.
    (void)std::filesystem::symlink_status(root, ec);
    if (ec) return {};
    // A symbolic link inside the folder is removed as a link; `remove_all` does not follow it to
    // files elsewhere.
    std::filesystem::remove_all(root, ec);
    if (ec) return Err(AppError::config_error(fmt::format("Could not delete owned Codex profile: {}", ec.message())));
    return {};
}

} // namespace

platform::async::Task<Result<void>> set_active_codex_auth_profile(std::shared_ptr<platform::shell::AppHandle> app, std::string profile_text) {
    auto lifecycle = profile_lifecycle_lock();
    auto held = co_await lifecycle->lock();
    auto profile_id = co_await existing_profile_id(app, std::move(profile_text));
    if (!profile_id) co_return Err(std::move(profile_id).error());
    // Only for its folders: a profile made active can run at once.
    auto runtime = co_await for_profile(app, *profile_id);
    // A profile whose folders cannot be prepared stops here, so the setting keeps the previously
    // active profile.
    if (!runtime) co_return Err(std::move(runtime).error());
    auto settings = codex_auth_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto written = co_await platform::async::spawn_blocking([settings = *settings, id = profile_id->as_str()] {
        return settings->set_setting(kActiveCodexProfileSettingKey, id);
    });
    if (!written) co_return Err(std::move(written).error());
    co_return Result<void>{};
}

platform::async::Task<Result<void>> delete_codex_auth_profile(std::shared_ptr<platform::shell::AppHandle> app, std::string profile_text) {
    auto parsed = ProfileId::parse(profile_text);
    if (!parsed) co_return Err(std::move(parsed).error());
    const std::string profile_id = parsed->as_str();
    // Tested before waiting on a lock, so that this refusal is immediate. It says nothing about a
    // turn begun later, which is why the stop further down must succeed as well.
    if (app_server::registry::has_active_codex_app_server_turns_for_profile(profile_id)) {
        co_return Err(AppError::validation_error(std::string(kDeleteWhileTurnRunsMessage)));
    }

    auto lifecycle = profile_lifecycle_lock();
    auto lifecycle_held = co_await lifecycle->lock();
    auto existing = co_await existing_profile_id(app, profile_id);
    if (!existing) co_return Err(std::move(existing).error());
    // An unset active profile is fine and arrives as an empty optional, but a setting that is
    // malformed or names a missing profile is an error and ends the delete, whichever profile was
    // asked for.
    auto active = co_await active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    auto settings_result = codex_auth_settings(*app);
    if (!settings_result) co_return Err(std::move(settings_result).error());
    auto settings = std::move(*settings_result);

    auto history_held = co_await lock_codex_history_source_registry();
    auto counts = co_await platform::async::spawn_blocking(
        [settings] { return settings->codex_profile_owned_session_link_counts(); });
    if (!counts) co_return Err(std::move(counts).error());
    // A profile absent from the map owns no sessions. This comes before the can-delete test so
    // that the user sees the number and not the general in-use message.
    if (auto it = counts->find(profile_id); it != counts->end() && it->second > 0) {
        co_return Err(owned_sessions_block_delete_error(it->second));
    }
    auto can_delete = co_await platform::async::spawn_blocking(
        [settings, profile_id, active = *active] { return settings->codex_profile_can_delete(profile_id, active); });
    if (!can_delete) co_return Err(std::move(can_delete).error());
    if (!*can_delete) co_return Err(AppError::validation_error(std::string(kProfileInUseMessage)));

    // Needed for `storage_profile_root`, which the transcript count and the folder removal below
    // both use.
    auto runtime = co_await for_profile(app, *parsed);
    if (!runtime) co_return Err(std::move(runtime).error());

    // No app-server of any runtime is leased or started while the row and
    // folder go: leases take this lock for reading.
    auto registry = app_server::registry::codex_app_server_registry(*app);
    auto configuration_held = co_await registry->configuration_lock()->lock_exclusive();
    auto stopped =
        co_await app_server::registry::shutdown::stop_codex_app_server_for_configuration_change(registry, profile_id);
    if (!stopped) co_return Err(std::move(stopped).error());

    // Read once the servers are stopped and none can start. The paths are not limited to this
    // profile, so another profile's transcript kept in this folder also stops the delete.
    auto rollout_paths =
        co_await platform::async::spawn_blocking([settings] { return settings->linked_codex_rollout_paths(); });
    if (!rollout_paths) co_return Err(std::move(rollout_paths).error());
    const auto linked = linked_source_count_in_profile_root(*rollout_paths, runtime->storage_profile_root);
    if (linked > 0) co_return Err(linked_sources_block_delete_error(linked));

    auto deleted = co_await platform::async::spawn_blocking(
        [settings, profile_id, active = *active] { return delete_codex_profile_row(*settings, profile_id, active); });
    if (!deleted) co_return Err(std::move(deleted).error());
    // The folder is touched only after exactly one row went, so a refusal by the statement leaves
    // the files whole.
    if (*deleted != 1) co_return Err(AppError::validation_error(std::string(kProfileNotDeletedMessage)));

    auto removed = remove_owned_profile_root(runtime->storage_profile_root);
    if (!removed) co_return Err(std::move(removed).error());
    subscription_details::forget_subscription_details(profile_id);
    co_return Result<void>{};
}

} // namespace tovalo::agents::codex::auth
