// The "migrations_in_progress" guard: a row of `app_settings` that tells a
// second process that this database is being migrated. A guard blocks only
// while it is recent (under 120 seconds) and, when it names a process, while
// that process still exists.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils::migration_system::guards {

inline constexpr std::string_view kGuardKey = "migrations_in_progress";
inline constexpr std::int64_t kStaleAfterSecs = 120;

struct MigrationGuardValue {
    std::int64_t timestamp = 0; // Unix seconds when the run took the guard
    std::optional<std::uint32_t> pid;

    bool operator==(const MigrationGuardValue&) const = default;
};

// Compact JSON, "timestamp" first, "pid" left out when absent.
std::string to_json_text(const MigrationGuardValue& value);
// Unknown keys are ignored; "pid" may be missing or null.
Result<MigrationGuardValue> read_guard_value(std::string_view text);

// INTERNAL_ERROR "System clock before UNIX epoch: {}" before 1970.
Result<std::int64_t> current_unix_timestamp_secs();

// Whether a stored guard still blocks a run at `now`. A bare integer is a
// timestamp without a process; anything unreadable blocks nothing.
bool migration_guard_is_active(std::string_view stored, std::int64_t now);

// Whether a process with this id exists and may be signalled by us. Ids
// outside 1..INT_MAX never name one process (0 and negative ids address
// groups), so they count as gone.
bool process_is_alive(std::uint32_t pid);

} // namespace tovalo::db_utils::migration_system::guards
