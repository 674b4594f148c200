/*
 * Runs one migration pass over the database while a guard row in app_settings keeps other
 * processes out. run_migrations first makes sure the bookkeeping tables exist, then lets
 * take_guard write the row, calls run_migrations_with_guard for the work itself, and deletes the
 * row whatever the outcome. The order matters: the guard can't be stored before its table exists,
 * and no migration may start before the guard is committed.
 */
#include "db_utils/migration_system.hpp"

#include "db_utils/migration_system/guards.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace tovalo::db_utils::migration_system {

namespace sql = platform::sql;

namespace {

constexpr std::string_view kRunnerLogTarget = "app::db_utils::migration_system::runner";

// Reads and writes the guard in one immediate transaction, so that of two
// processes starting together only one sees no guard and takes it.
Result<void> take_guard(sql::Pool& pool, std::int64_t now, StoredGuard stored_guard) {
    // An immediate transaction takes SQLite's write lock at the start. With a deferred one, two
    // processes could both read an empty result before either wrote.
    auto tx = TRY(pool.begin(sql::TransactionMode::Immediate));
    auto row = TRY(tx->query_optional("SELECT value FROM app_settings WHERE key = ?", {guards::kGuardKey}));
    if (row) {
        const std::string stored = TRY(row->text("value"));
        // A stale guard is replaced whatever stored_guard says; that setting matters only while
        // the guard still counts as active.
        if (!guards::migration_guard_is_active(stored, now)) {
            LOG_WARN(kRunnerLogTarget, "Replacing stale migration guard with value '{}'", utils::text::trim(stored));
        } else if (stored_guard == StoredGuard::Respected) {
            // Leaves without a commit, so the row of the other run stays as it was.
            return Err(AppError::database_error("Migrations already in progress"));
        } else {
            LOG_WARN(kRunnerLogTarget,
                     "Taking over the migration guard with value '{}': this program holds the data folder, so no "
                     "other run is under way",
                     utils::text::trim(stored));
        }
    }
    const guards::MigrationGuardValue guard{now, static_cast<std::uint32_t>(::getpid())};
    // The upsert covers both the absent and the replaced guard. On a conflict created_at keeps its
    // old value and only value and updated_at change.
    TRY(tx->execute("INSERT INTO app_settings (key, value, created_at, updated_at) "
                    "VALUES (?, ?, strftime('%s','now'), strftime('%s','now')) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                    {guards::kGuardKey, guards::to_json_text(guard)}));
    TRY(tx.commit());
    return {};
}

} // namespace

Result<void> MigrationSystem::run_migrations(const platform::shell::AppHandle& app, std::string_view app_version) const {
    // Both tables are created before the guard is held, so two processes may get here together; IF
    // NOT EXISTS makes the later one a no-op.
    TRY(pool_->execute("CREATE TABLE IF NOT EXISTS migrations ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "name TEXT NOT NULL UNIQUE, applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')) )"));
    TRY(pool_->execute("CREATE TABLE IF NOT EXISTS app_settings ( key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                       "description TEXT, created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), "
                       "updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')) )"));
    const std::int64_t now = TRY(guards::current_unix_timestamp_secs());
    // A refusal has to return here, ahead of the DELETE below, or this call would remove the guard
    // of the run that is still working.
    TRY(take_guard(*pool_, now, stored_guard_));

    // The result is kept instead of being passed through TRY, so that a failed migration still
    // reaches the cleanup.
    Result<void> result = run_migrations_with_guard(app, app_version);

    // A failed delete is only logged and the migration result stands. The row left behind then
    // meets the next take_guard, which judges it by its age or by stored_guard.
    if (auto cleared = pool_->execute("DELETE FROM app_settings WHERE key = ?", {guards::kGuardKey}); !cleared) {
        LOG_WARN(kRunnerLogTarget, "Failed to clear migration guard after migration run: {}", cleared.error().to_string());
    }
    return result;
}

} // namespace tovalo::db_utils::migration_system
