/*
 * Works out which migrations a start has to run. run_migrations_with_guard compares the stored
 * database version with the app version, refuses a downgrade, picks the pair of versions to select
 * for and passes the result to finish_migrations. The selection loads the rules and keeps those
 * whose version requirements match, that are not recorded as applied and whose column conditions
 * hold, then sorts them and removes repeated ids. It is not a pure query: a rule ruled out by a
 * column condition is recorded as applied on the way.
 */
#include "db_utils/migration_system.hpp"

#include "db_utils/migration_utils/schema_inspection.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tovalo::db_utils::migration_system {

namespace {

constexpr std::string_view kPlanningLogTarget = "app::db_utils::migration_system::planning";

} // namespace

// A malformed requirement is an error, not a mismatch, so a typing mistake in the rules cannot
// silently disable a migration. The id and field name serve only the error text.
Result<bool> version_matches(std::string_view migration_id, std::string_view field, std::string_view requirement,
                             const semver::Version& version) {
    auto req = semver::parse_requirement(requirement);
    if (!req) {
        return Err(AppError::config_error(
            fmt::format("Invalid {} '{}' in migration '{}': {}", field, requirement, migration_id, req.error())));
    }
    return req->matches(version);
}

Result<std::vector<MigrationRule>> MigrationSystem::get_applicable_migrations(const platform::shell::AppHandle& app,
                                                                              std::string_view from_version,
                                                                              std::string_view to_version) const {
    return select_applicable_migrations(app, from_version, to_version);
}

// With the same version at both ends, a rule is chosen only if both its requirements match that
// version. This is how a rule that is new in the rules file, or failed earlier, can still run when
// the app version has not changed.
Result<std::vector<MigrationRule>> MigrationSystem::unapplied_migrations_for_current_version(
    const platform::shell::AppHandle& app, std::string_view current_version) const {
    return get_applicable_migrations(app, current_version, current_version);
}

Result<std::vector<MigrationRule>> MigrationSystem::select_applicable_migrations(
    const platform::shell::AppHandle& app, std::string_view from_version, std::string_view to_version) const {
    std::vector<MigrationRule> rules = TRY(load_migration_rules(app));
    auto from = semver::parse_version(from_version);
    if (!from) {
        return Err(AppError::config_error(
            fmt::format("Invalid migration from-version '{}': {}", from_version, from.error())));
    }
    auto to = semver::parse_version(to_version);
    if (!to) {
        return Err(AppError::config_error(fmt::format("Invalid migration to-version '{}': {}", to_version, to.error())));
    }

    std::vector<MigrationRule> kept;
    for (auto& rule : rules) {
        // Both requirements are parsed before either result counts, so a bad
        // one is reported even when the other does not match.
        const bool from_ok = TRY(version_matches(rule.id, "from_version", rule.from_version, *from));
        const bool to_ok = TRY(version_matches(rule.id, "to_version", rule.to_version, *to));
        if (!from_ok || !to_ok) continue;
        // Asked only after the versions match. The column checks below come later still, because
        // they may record the rule as applied, which must not happen to a rule meant for other
        // versions.
        if (TRY(is_migration_applied(rule.id))) continue;
        if (const auto& c = rule.run_if_absent_column) {
            if (TRY(migration_utils::has_column(*pool_, c->table, c->column))) {
                LOG_INFO(kPlanningLogTarget, "Migration '{}' skipped: column {}.{} already exists", rule.id, c->table, c->column);
                // A lost record only means the column is probed again next start.
                (void)record_migration_applied(rule.id);
                continue;
            }
        }
        // Reached only if the absent-column condition is unset or holds, so a rule with both
        // conditions is kept only when both do.
        if (const auto& c = rule.run_if_present_column) {
            if (!TRY(migration_utils::has_column(*pool_, c->table, c->column))) {
                LOG_INFO(kPlanningLogTarget, "Migration '{}' skipped: column {}.{} is absent", rule.id, c->table, c->column);
                (void)record_migration_applied(rule.id);
                continue;
            }
        }
        // The rule is moved out of the freshly loaded list, so it must not be used after this line
        // in the loop.
        kept.push_back(std::move(rule));
    }

    // Lower numbers run first, and equal ones keep the order of the rules file: a, b, c with
    // priorities 10, 0, 0 become b, c, a.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const MigrationRule& a, const MigrationRule& b) { return a.priority < b.priority; });
    // Repeated ids are removed after the sort, so the entry with the lowest priority number stays:
    // an id listed with 5 and with 1 is kept with 1. The set is captured by reference, so copies
    // of the predicate made by the algorithm share it.
    std::set<std::string, std::less<>> seen;
    std::erase_if(kept, [&](const MigrationRule& rule) { return !seen.insert(rule.id).second; });

    LOG_INFO(kPlanningLogTarget, "Found {} applicable migrations", kept.size());
    for (const auto& rule : kept) {
        LOG_INFO(kPlanningLogTarget, "  - {} (priority: {}): {}", rule.id, rule.priority,
                 rule.description ? std::string_view(*rule.description) : kNoDescription);
    }
    return kept;
}

Result<void> MigrationSystem::run_migrations_with_guard(const platform::shell::AppHandle& app,
                                                        std::string_view app_version) const {
    const std::optional<std::string> stored = TRY(get_stored_version());
    // Parsed before the first write below, so an invalid app version does not end up in the
    // database.
    auto current = semver::parse_version(app_version);
    if (!current) {
        return Err(AppError::config_error(fmt::format("Invalid current app version '{}': {}", app_version, current.error())));
    }

    std::vector<MigrationRule> migrations;
    if (!stored) {
        LOG_INFO(kPlanningLogTarget,
                 "No stored version found. Treating database as current version {} and checking unapplied migrations",
                 app_version);
        // Stored before the rules are selected. If a later step fails, the next start finds this
        // version and takes the unchanged-version branch.
        TRY(set_stored_version(app_version));
        migrations = TRY(unapplied_migrations_for_current_version(app, app_version));
    } else {
        auto stored_version = semver::parse_version(*stored);
        if (!stored_version) {
            return Err(AppError::database_error(
                fmt::format("Invalid stored database version '{}': {}", *stored, stored_version.error())));
        }
        const auto order = semver::compare_total(*stored_version, *current);
        // Refused before rules are loaded or scripts run. Example: stored 2.1.0 with app 2.0.5
        // stops here.
        if (order > 0) {
            return Err(AppError::database_error(
                fmt::format("Database downgrade detected: database version {} is newer than app version {}. Please "
                            "upgrade the app or reset the database.",
                            *stored, app_version)));
        }
        if (order == 0) {
            LOG_INFO(kPlanningLogTarget, "App version unchanged ({}). Checking unapplied migrations", app_version);
            migrations = TRY(unapplied_migrations_for_current_version(app, app_version));
        } else {
            LOG_INFO(kPlanningLogTarget, "Version change detected: {} -> {}", *stored, app_version);
            // Example: from 1.2.0 to 1.3.0, a rule is considered if its from_version requirement
            // matches 1.2.0 and its to_version requirement matches 1.3.0. Versions in between are
            // not tried.
            migrations = TRY(get_applicable_migrations(app, *stored, app_version));
        }
    }
    // Called for an empty list as well, since that path still recovers rollout links and stores
    // the version.
    return finish_migrations(std::move(migrations), app, app_version);
}

} // namespace tovalo::db_utils::migration_system
