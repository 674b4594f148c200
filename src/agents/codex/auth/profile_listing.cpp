/*
 * Builds the list of profiles that are shown, with the active mark, the delete permission and the
 * session count worked out for them. The stored rows, session counts and transcript paths are read
 * in one blocking job; the loop then gets the can-delete answer and the runtime per profile and
 * hands the results to `CodexAuthProfile::from_row`. The lifecycle lock is held throughout, so
 * `delete_codex_auth_profile` cannot remove a profile between the read and the making of its
 * runtime.
 */
#include "agents/codex/auth/service.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/shell/app_handle.hpp"

#include <algorithm>
#include <map>

namespace tovalo::agents::codex::auth {

namespace {
constexpr std::string_view kListingUnavailableStatus = "unavailable";

// What the listing reads of the database in one go, off the runtime.
struct CodexProfileListingRows {
    std::vector<db_utils::CodexProfile> profiles;
    // Keyed by profile id; a profile without an entry counts as owning none.
    std::map<std::string, std::int64_t> owned_counts;
    std::vector<std::string> rollout_paths;
};

Result<CodexProfileListingRows> read_codex_profile_listing_rows(const db_utils::SettingsRepository& settings) {
    CodexProfileListingRows rows;
    // `TRY` returns the first failure, so the rows are handed on complete or not at all.
    rows.profiles = TRY(settings.list_codex_profiles());
    rows.owned_counts = TRY(settings.codex_profile_owned_session_link_counts());
    rows.rollout_paths = TRY(settings.linked_codex_rollout_paths());
    return rows;
}
} // namespace

platform::async::Task<Result<std::vector<CodexAuthProfile>>> list_codex_auth_profiles(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto lifecycle = profile_lifecycle_lock();
    auto held = co_await lifecycle->lock();
    auto active = co_await active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    auto settings_result = codex_auth_settings(*app);
    if (!settings_result) co_return Err(std::move(settings_result).error());
    auto settings = std::move(*settings_result);
    auto rows = co_await platform::async::spawn_blocking(
        [settings] { return read_codex_profile_listing_rows(*settings); });
    if (!rows) co_return Err(std::move(rows).error());

    std::vector<CodexAuthProfile> listed;
    for (const auto& row : rows->profiles) {
        // Skipped before its id is parsed and its runtime made, so such a row neither fails the
        // listing nor gets folders.
        if (row.status == kListingUnavailableStatus) continue;
        auto can_delete = co_await platform::async::spawn_blocking(
            [settings, profile_id = row.profile_id, active_id = *active] {
                return settings->codex_profile_can_delete(profile_id, active_id);
            });
        if (!can_delete) co_return Err(std::move(can_delete).error());
        auto parsed = ProfileId::parse(row.profile_id);
        if (!parsed) co_return Err(std::move(parsed).error());
        auto runtime = co_await for_profile(app, *parsed);
        if (!runtime) co_return Err(std::move(runtime).error());

        // A rollout file of another profile's session inside this root would
        // go with the folder, so it counts as owned here too.
        const std::int64_t inside_root =
            linked_source_count_in_profile_root(rows->rollout_paths, runtime->storage_profile_root);
        std::int64_t owned = 0;
        if (auto it = rows->owned_counts.find(row.profile_id); it != rows->owned_counts.end()) owned = it->second;
        const bool is_active = *active && **active == row.profile_id;
        // The larger count is taken, not the sum, because a profile's own session stored in its
        // own folder can appear in both. With 2 owned and 3 inside, the record says 3, and
        // `can_delete` is false whatever the database answered.
        listed.push_back(CodexAuthProfile::from_row(row, is_active, *can_delete && inside_root == 0,
                                                    std::max(owned, inside_root)));
    }
    co_return listed;
}

} // namespace tovalo::agents::codex::auth
