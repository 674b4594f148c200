/*
 * Writes the account details of a signed-in Codex profile to its existing row and supplies the
 * wall-clock milliseconds that can serve as the row's update time.
 */
#include "agents/codex/auth/profile_account_columns.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"

#include <chrono>

namespace tovalo::agents::codex::auth {

Result<void> save_codex_profile_account(const db_utils::SettingsRepository& settings, std::string_view profile_id,
                                        const app_server::types::profile_account::CodexAppServerProfileAccount& account,
                                        std::int64_t now_ms) {
    // COALESCE keeps the stored value when a parameter is null: a stored plan "plus" survives a
    // null and is replaced by "pro". An account that lacks a detail therefore cannot clear it,
    // while updated_at changes each time. The values are bound by number, so the profile id comes
    // first although $1 stands last in the text. An id without a row changes nothing and is no
    // error.
    auto updated = settings.pool()->execute(
        "UPDATE codex_profiles SET display_name = COALESCE($2, display_name), "
        "account_email = COALESCE($3, account_email), account_plan_type = COALESCE($4, account_plan_type), "
        "account_id = COALESCE($5, account_id), account_user_id = COALESCE($6, account_user_id), "
        "workspace_name = COALESCE($7, workspace_name), workspace_kind = COALESCE($8, workspace_kind), "
        "updated_at = $9 WHERE profile_id = $1",
        {profile_id, account.display_name, account.email, account.plan_type, account.selected_workspace_account_id,
         account.user_id, account.workspace_name, account.workspace_kind, now_ms});
    if (!updated) return Err(platform::sql::database_error("Failed to save Codex profile account", updated.error()));
    return {};
}

std::int64_t codex_profile_account_now_ms() {
    const auto since_epoch = platform::async::Runtime::global().clock().wall_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which becomes 0.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace tovalo::agents::codex::auth
