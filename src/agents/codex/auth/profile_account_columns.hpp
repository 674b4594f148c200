// The account identity columns of a `codex_profiles` row, written after a
// sign-in and after a subscription read: every column the read did not
// produce keeps its stored value.
#pragma once

#include "agents/codex/app_server/types/profile_account.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::auth {

// One UPDATE keyed by `profile_id`, each account column COALESCE(new, stored),
// `updated_at` set to `now_ms`; a missing row is not an error.
// DATABASE_ERROR "Failed to save Codex profile account: {}".
Result<void> save_codex_profile_account(const db_utils::SettingsRepository& settings, std::string_view profile_id,
                                        const app_server::types::profile_account::CodexAppServerProfileAccount& account,
                                        std::int64_t now_ms);

// Wall-clock milliseconds since the Unix epoch on the global runtime's clock;
// 0 when the clock reads earlier than the epoch.
std::int64_t codex_profile_account_now_ms();

} // namespace tovalo::agents::codex::auth
