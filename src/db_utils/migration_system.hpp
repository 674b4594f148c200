// Brings an existing database up to the running application version. SQL
// scripts shipped among the application's resources are chosen by the rules
// file "migrations/migration_rules.json" (version requirements, column
// conditions, priorities), run one transaction each under the
// "migrations_in_progress" guard, and recorded in `migrations`; the version
// stored in `app_settings` changes only after every check has passed.
//
// Synchronous like the repositories: start-up runs it on the blocking pool.
#pragma once

#include "db_utils/migration_system/semver.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::db_utils::migration_system {

inline constexpr std::string_view kMigrationRulesPath = "migrations/migration_rules.json";
// A verified backup is taken before this migration, which rewrites profile
// ownership and drops the columns the rollout link recovery reads back.
inline constexpr std::string_view kBackupMigrationId = "adopt_owned_codex_profiles_2026_08";
inline constexpr std::string_view kMigrationBackupPrefix = "appdata_migration_backup";
// Free pages are reclaimed after a run that lists this migration.
inline constexpr std::string_view kReclaimMigrationId = "prune_local_database_footprint_2026_04";
inline constexpr std::string_view kNoDescription = "No description";

struct ColumnCondition {
    std::string table;
    std::string column; // compared without regard to ASCII letter case

    bool operator==(const ColumnCondition&) const = default;
};
using RunIfAbsentColumn = ColumnCondition;
using RunIfPresentColumn = ColumnCondition;

struct MigrationRule {
    std::string id;
    std::string migration_file; // relative to the resource directory
    std::string from_version = "*";
    std::string to_version = "*";
    std::optional<std::string> description;
    bool required = false;
    std::int32_t priority = 0;
    std::optional<RunIfAbsentColumn> run_if_absent_column;
    std::optional<RunIfPresentColumn> run_if_present_column;

    bool operator==(const MigrationRule&) const = default;
};

struct MigrationRulesConfig {
    std::vector<MigrationRule> migrations;
};

// The rules file's text; the JSON reader's fault (JSON_ERROR) when it is not
// valid for the format. Objects may also be written as arrays of their values.
Result<MigrationRulesConfig> parse_migration_rules(std::string_view text);

// The resource directory joined with `relative`; only when the shell names no
// resource directory, the file beside the executable, which must exist.
std::expected<std::filesystem::path, std::string> resolve_migration_resource(const platform::shell::AppHandle& app,
                                                                             std::string_view relative);

// CONFIG_ERROR when the rules file cannot be located, read or parsed.
Result<std::vector<MigrationRule>> load_migration_rules(const platform::shell::AppHandle& app);

// "*": the default of `from_version` and `to_version`.
std::string_view default_version();

// `field` is "from_version" or "to_version"; an unparsable requirement is a
// CONFIG_ERROR naming the field, the text and the migration.
Result<bool> version_matches(std::string_view migration_id, std::string_view field, std::string_view requirement,
                             const semver::Version& version);

// What a run needs of the database backups, which the backup service above
// this layer takes (services/backup): start-up hands it in.
struct MigrationBackups {
    // A verified copy of the database of `pool` under the data folder
    // `data_dir`, its name beginning with `prefix`; the copy's path.
    std::function<Result<std::filesystem::path>(const std::filesystem::path& data_dir,
                                                std::shared_ptr<platform::sql::Pool> pool, std::string_view prefix)>
        create;
    // The folder under the data folder that holds the copies.
    std::string folder_name;
};

// What a run does with a recent guard that names a live process.
enum class StoredGuard {
    // It is another run's: the run is refused.
    Respected,
    // No other program can be running on the data folder (the caller holds
    // its lock): whatever process the guard names, a killed start not yet
    // reaped or a reused id, it is left over and taken over.
    TakenOver,
};

class MigrationSystem {
public:
    MigrationSystem(std::shared_ptr<platform::sql::Pool> pool, MigrationBackups backups,
                    StoredGuard stored_guard = StoredGuard::Respected)
        : pool_(std::move(pool)), backups_(std::move(backups)), stored_guard_(stored_guard) {}

    const std::shared_ptr<platform::sql::Pool>& pool() const { return pool_; }

    // The whole run under the in-progress guard; the guard is cleared whatever
    // the outcome. Refused while another live run holds a recent guard,
    // unless the guard is to be taken over.
    Result<void> run_migrations(const platform::shell::AppHandle& app, std::string_view app_version) const;
    // Compares the stored and the running version and runs what applies.
    Result<void> run_migrations_with_guard(const platform::shell::AppHandle& app, std::string_view app_version) const;
    // Applies `migrations` in order, then recovers rollout links, checks the
    // database and stores `app_version` last.
    Result<void> finish_migrations(std::vector<MigrationRule> migrations, const platform::shell::AppHandle& app,
                                   std::string_view app_version) const;
    // Applies one migration (or records it as skipped by its column conditions).
    Result<void> execute_migration(const MigrationRule& rule, const platform::shell::AppHandle& app) const;

    // Selection: version requirements, not yet applied, column conditions;
    // ordered by priority (stable), the first of each id kept.
    Result<std::vector<MigrationRule>> get_applicable_migrations(const platform::shell::AppHandle& app,
                                                                 std::string_view from_version,
                                                                 std::string_view to_version) const;
    Result<std::vector<MigrationRule>> unapplied_migrations_for_current_version(
        const platform::shell::AppHandle& app, std::string_view current_version) const;

    // Bookkeeping in `migrations` and the "app_version" row of `app_settings`.
    Result<bool> is_migration_applied(std::string_view name) const;
    Result<void> record_migration_applied(std::string_view name) const;
    Result<std::optional<std::string>> get_stored_version() const;
    Result<void> set_stored_version(std::string_view version) const;

private:
    Result<std::vector<MigrationRule>> select_applicable_migrations(const platform::shell::AppHandle& app,
                                                                    std::string_view from_version,
                                                                    std::string_view to_version) const;
    // Checks that run after the migrations; failures fail the run.
    Result<void> check_integrity() const;
    Result<void> check_foreign_keys() const;
    Result<void> reclaim_free_pages() const;
    void log_failed_migration(const MigrationRule& rule, const AppError& error, std::string_view script) const;

    std::shared_ptr<platform::sql::Pool> pool_;
    MigrationBackups backups_;
    StoredGuard stored_guard_;
};

} // namespace tovalo::db_utils::migration_system
