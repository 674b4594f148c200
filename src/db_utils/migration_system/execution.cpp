/*
 * Carries out a planned list of migrations and settles the database afterwards. finish_migrations
 * drives the run: it backs up the database when an unapplied cutover rule is listed, hands the
 * rules in order to execute_migration, then recovers pending rollout links, runs the integrity and
 * foreign-key checks and stores the app version last. execute_migration tests a rule against the
 * live schema once more, loads its script and runs it in a transaction. The applied records tie
 * the steps together: a rule that ran or was skipped by its column condition gets one, and a
 * recorded rule is not run again.
 */
#include "db_utils/migration_system.hpp"

#include "db_utils/migration_system/execution/rollout_link_recovery.hpp"
#include "db_utils/migration_system/resources.hpp"
#include "db_utils/migration_utils/schema_inspection.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::db_utils::migration_system {

namespace {

constexpr std::string_view kTarget = "app::db_utils::migration_system::execution";

// The view points into the rule's own string, so it must not outlive the rule.
std::string_view description_of(const MigrationRule& rule) {
    return rule.description ? std::string_view(*rule.description) : kNoDescription;
}

} // namespace

// The error and script texts go in as bound values, so quotes inside them cannot break the INSERT.
void MigrationSystem::log_failed_migration(const MigrationRule& rule, const AppError& error,
                                           std::string_view script) const {
    // The error log is best effort: the failure itself is what the run reports.
    (void)pool_->execute("INSERT INTO error_logs (timestamp, error_type, message, context, stack) "
                         "VALUES (strftime('%s', 'now'), 'migration_error', ?, ?, ?)",
                         {fmt::format("Migration '{}' failed: {}", rule.id, error.to_string()),
                          fmt::format("migration_id: {}", rule.id), migration_utils::statement_excerpt(script)});
}

Result<void> MigrationSystem::execute_migration(const MigrationRule& rule, const platform::shell::AppHandle& app) const {
    // Lets this method be called twice for one rule without running its script a second time.
    if (TRY(is_migration_applied(rule.id))) {
        LOG_INFO(kTarget, "Migration '{}' already applied, skipping", rule.id);
        return {};
    }
    // The earlier migrations of this run may have changed the schema since
    // the selection looked at it.
    if (const auto& c = rule.run_if_absent_column) {
        if (TRY(migration_utils::has_column(*pool_, c->table, c->column))) {
            LOG_INFO(kTarget, "Migration '{}' skipped at execution: column {}.{} already exists", rule.id, c->table,
                     c->column);
            // A skip counts as applied, so the next planning drops the rule before it probes the
            // column. Unlike planning, a failed write of the record is returned here and treated
            // as a failure of the rule.
            return record_migration_applied(rule.id);
        }
    }
    // A rule with both conditions runs its script only when both hold. Example: if an earlier rule
    // in the list dropped the column named here, this rule is recorded as applied without its
    // script being loaded.
    if (const auto& c = rule.run_if_present_column) {
        if (!TRY(migration_utils::has_column(*pool_, c->table, c->column))) {
            LOG_INFO(kTarget, "Migration '{}' skipped at execution: column {}.{} is absent", rule.id, c->table,
                     c->column);
            return record_migration_applied(rule.id);
        }
    }
    LOG_INFO(kTarget, "Applying migration '{}': {}", rule.id, description_of(rule));

    auto path = resolve_migration_resource(app, rule.migration_file);
    if (!path) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to resolve migration file {}: {}", rule.migration_file, path.error())));
    }
    auto script = read_utf8_file(*path);
    if (!script) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to read migration file at {}: {}", path->string(), script.error())));
    }
    if (auto run = migration_utils::execute_script_in_transaction(*pool_, *script); !run) {
        log_failed_migration(rule, run.error(), *script);
        return Err(AppError::database_error(fmt::format("Migration '{}' failed: {}", rule.id, run.error().to_string()))
                       .caused_by(run.error()));
    }
    // Written only after the script succeeded, so a failed script leaves the rule unrecorded and
    // open to selection again.
    TRY(record_migration_applied(rule.id));
    LOG_INFO(kTarget, "Successfully applied migration '{}'", rule.id);
    return {};
}

Result<void> MigrationSystem::finish_migrations(std::vector<MigrationRule> migrations,
                                                const platform::shell::AppHandle& app,
                                                std::string_view app_version) const {
    // Looks only at whether the rule is in the list, not at whether its script ran.
    const bool reclaim = std::any_of(migrations.begin(), migrations.end(),
                                     [](const MigrationRule& rule) { return rule.id == kReclaimMigrationId; });
    // With no rules to run, link recovery still takes place, since links may be pending from an
    // earlier start. The backup and the checks are passed over, as no script has changed the
    // database.
    if (migrations.empty()) {
        TRY(execution::rollout_link_recovery::recover_pending_rollout_links(*pool_, app, backups_.folder_name));
        LOG_INFO(kTarget, "No migrations needed");
        return set_stored_version(app_version);
    }

    const bool cutover_listed = std::any_of(migrations.begin(), migrations.end(),
                                            [](const MigrationRule& rule) { return rule.id == kBackupMigrationId; });
    // The backup has to come before the loop, so that it holds the data as it was before the
    // scripts of this run. If it cannot be made, the run ends with no script executed.
    if (cutover_listed && !TRY(is_migration_applied(kBackupMigrationId))) {
        const auto& data_dir = app.directories().local_data;
        if (data_dir.empty()) {
            return Err(AppError::initialization_error(
                "Failed to resolve app data for the profile migration backup: the desktop shell names no local data "
                "directory"));
        }
        // The recovery of rollout links accepts only file names with this prefix, so changing it
        // here alone would hide new backups from it.
        const auto backup = TRY(backups_.create(data_dir, pool_, kMigrationBackupPrefix));
        LOG_INFO(kTarget, "Created verified Tovalo database backup before owned-profile cutover: {}", backup.string());
    }

    for (const auto& rule : migrations) {
        auto applied = execute_migration(rule, app);
        if (applied) continue;
        // A required failure returns at once: later rules, link recovery, checks and the version
        // update do not happen. An optional failure is only logged, and the loop goes on with the
        // next rule.
        if (rule.required) {
            LOG_ERROR(kTarget, "Required migration '{}' failed: {}", rule.id, applied.error().to_string());
            return applied;
        }
        LOG_WARN(kTarget, "Optional migration '{}' failed: {}", rule.id, applied.error().to_string());
    }

    TRY(execution::rollout_link_recovery::recover_pending_rollout_links(*pool_, app, backups_.folder_name));
    // Placed after the link recovery so that the checks also cover the rows it updated.
    TRY(check_integrity());
    TRY(check_foreign_keys());
    if (reclaim) {
        // Reclaiming space is a convenience, so its failure is logged and the run still succeeds.
        if (auto r = reclaim_free_pages(); !r) {
            LOG_WARN(kTarget, "Skipped database space reclaim after prune: {}", r.error().to_string());
        }
    }
    // Stored last: after an early return above, the next start still compares against the version
    // stored before.
    return set_stored_version(app_version);
}

} // namespace tovalo::db_utils::migration_system
