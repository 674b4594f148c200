/*
 * Keeps the migration bookkeeping in SQLite and runs upkeep around it. Applied migrations are rows
 * of `migrations`, and the app version is one row of `app_settings`. Nothing is cached here, so
 * every call goes to the database through `pool_`. The two check methods turn a bad finding into a
 * database error, just like a failed query.
 */
#include "db_utils/migration_system.hpp"

#include "error/app_error.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils::migration_system {

namespace sql = platform::sql;

namespace {

constexpr std::string_view kStorageLogTarget = "app::db_utils::migration_system::storage";

} // namespace

Result<bool> MigrationSystem::is_migration_applied(std::string_view name) const {
    auto row = TRY(pool_->query_optional("SELECT 1 FROM migrations WHERE name = ? LIMIT 1", {name}));
    return row.has_value();
}

Result<void> MigrationSystem::record_migration_applied(std::string_view name) const {
    // OR IGNORE turns a uniqueness conflict into a no-op, so with a unique `name` a repeated call
    // succeeds and keeps the first `applied_at`.
    TRY(pool_->execute("INSERT OR IGNORE INTO migrations(name, applied_at) VALUES(?, strftime('%s','now'))", {name}));
    return {};
}

Result<std::optional<std::string>> MigrationSystem::get_stored_version() const {
    auto row = TRY(pool_->query_optional("SELECT value FROM app_settings WHERE key = 'app_version'"));
    if (!row) return std::nullopt;
    return TRY(row->optional_text("value"));
}

Result<void> MigrationSystem::set_stored_version(std::string_view version) const {
    // ON CONFLICT needs a unique `key`. A second call changes only `value` and `updated_at`, so
    // `created_at` keeps the time of the first write.
    TRY(pool_->execute("INSERT INTO app_settings (key, value, created_at, updated_at) "
                       "VALUES ('app_version', ?, strftime('%s', 'now'), strftime('%s', 'now')) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                       {version}));
    return {};
}

Result<void> MigrationSystem::check_integrity() const {
    auto row = TRY(pool_->query_one("PRAGMA integrity_check"));
    const std::string text = TRY(row.text(row.columns().at(0)));
    if (text != "ok") return Err(AppError::database_error(fmt::format("Database integrity check failed: {}", text)));
    return {};
}

Result<void> MigrationSystem::check_foreign_keys() const {
    auto rows = TRY(pool_->query("PRAGMA foreign_key_check"));
    if (rows.empty()) return {};
    std::string tables;
    // SQLite reports one row per violating child row, table name first, so a table with two
    // violations is listed twice.
    for (const auto& row : rows) {
        const std::string table = TRY(row.text(row.columns().at(0)));
        if (!tables.empty()) tables += ", ";
        tables += error::debug_quote(table);
    }
    return Err(AppError::database_error(fmt::format("Foreign key violations detected after migration: [{}]", tables)));
}

Result<void> MigrationSystem::reclaim_free_pages() const {
    LOG_INFO(kStorageLogTarget, "Reclaiming SQLite free pages after local database footprint prune");
    if (auto r = pool_->query("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
        return Err(sql::database_error("Failed to checkpoint database before VACUUM", r.error()));
    }
    // VACUUM fails inside an open transaction, so callers must not hold one on this connection.
    if (auto r = pool_->execute("VACUUM"); !r) {
        return Err(sql::database_error("Failed to vacuum database after prune", r.error()));
    }
    // In WAL mode the rebuilt database is written to the log first; this checkpoint moves it into
    // the main file, which shrinks only then, and truncates the log.
    if (auto r = pool_->query("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
        return Err(sql::database_error("Failed to checkpoint database after VACUUM", r.error()));
    }
    return {};
}

} // namespace tovalo::db_utils::migration_system
