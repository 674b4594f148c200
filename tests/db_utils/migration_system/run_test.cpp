/*
 * Drives the migration system against a fixture database and checks what each run leaves behind:
 * settings rows, applied records, tables, captured log lines and backup files. A typical test
 * writes a rules list and SQL scripts, may store an app version, calls run_migrations and then
 * reads the state back. Some tests enter at a single stage instead: selection, execution of one
 * rule, or the closing stage in finish_migrations. Within a test the database and the log carry
 * over from one call to the next, so rows are deleted or the log is drained wherever an earlier
 * step could satisfy a later check.
 */
#include "migration_fixture.hpp"

#include "db_utils/migration_system/guards.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovalo::db_utils::testing {
namespace {

using migration_system::MigrationRule;

// Builds a rule without going through the rules file, for tests that hand rules straight to
// execute_migration or finish_migrations. Fields not set here keep their defaults, and the caller
// adds column conditions afterwards.
MigrationRule make_rule(std::string id, std::string file) {
    MigrationRule rule;
    rule.id = std::move(id);
    rule.migration_file = std::move(file);
    return rule;
}

// Uses the time helper of the guards themselves, in whole seconds, so an offset such as now_secs()
// - 30 reads as a guard that is 30 seconds old.
std::int64_t now_secs() { return *migration_system::guards::current_unix_timestamp_secs(); }

// Serialises through the guards' own function, so the stored text has the form that a run writes.
// Passing no pid gives a guard that names no owning process.
std::string guard_json(std::int64_t timestamp, std::optional<std::uint32_t> pid) {
    return migration_system::guards::to_json_text({timestamp, pid});
}

class MigrationRunTest : public MigrationTest {
protected:
    // Takes raw text so that malformed guards can be stored too. It inserts and never updates, so
    // a looping caller needs the previous row gone: the live-guard test deletes it, while the
    // stale-guard test relies on the successful run having cleared it.
    void put_guard(std::string_view value) {
        exec("INSERT INTO app_settings (key, value) VALUES ('migrations_in_progress', ?)", {value});
    }
    // Keeps the order and any duplicates of the selection, so comparing the result checks both.
    std::vector<std::string> ids(const std::vector<MigrationRule>& rules) {
        std::vector<std::string> out;
        for (const auto& r : rules) out.push_back(r.id);
        return out;
    }
};

TEST_F(MigrationRunTest, GuardIsHeldDuringTheRunAndClearedAfter) {
    write_rules(R"({"migrations": [{"id": "peek", "migration_file": "migrations/peek.sql"}]})");
    // The guard is gone by the time run_migrations returns, so the script itself copies the value
    // to a second key while the run still holds it.
    write_script("peek.sql", "INSERT INTO app_settings (key, value) SELECT 'seen_guard', value FROM app_settings "
                             "WHERE key = 'migrations_in_progress';");
    // Taken before the run, so the guard's timestamp can be bracketed between this value and a
    // second reading afterwards.
    const std::int64_t before = now_secs();
    auto run = system_->run_migrations(*app_, "2.0.60");
    ASSERT_TRUE(run) << run.error().to_string();

    auto seen = migration_system::guards::read_guard_value(*setting("seen_guard"));
    ASSERT_TRUE(seen);
    EXPECT_GE(seen->timestamp, before);
    EXPECT_LE(seen->timestamp, now_secs());
    // The run happens inside the test process, so the guard must carry this process's own pid.
    EXPECT_EQ(seen->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);
    EXPECT_EQ(setting("app_version"), "2.0.60");
    EXPECT_EQ(applied(), std::vector<std::string>{"peek"});
}

TEST_F(MigrationRunTest, ALiveRecentGuardRefusesTheRun) {
    write_rules(R"({"migrations": [{"id": "a", "migration_file": "migrations/a.sql"}]})");
    write_script("a.sql", "CREATE TABLE ran_a (x);");
    // Four guards that still block: 30 seconds old with a living owner, 100 seconds old with no
    // owner named, one hour in the future, and a bare number of seconds instead of JSON. A
    // timestamp ahead of the clock therefore counts as recent, not as invalid.
    for (const std::string& guard : {guard_json(now_secs() - 30, ::getpid()), guard_json(now_secs() - 100, std::nullopt),
                                     guard_json(now_secs() + 3600, ::getpid()), std::to_string(now_secs() - 10)}) {
        exec("DELETE FROM app_settings WHERE key = 'migrations_in_progress'");
        put_guard(guard);
        auto run = system_->run_migrations(*app_, "2.0.60");
        ASSERT_FALSE(run) << guard;
        EXPECT_EQ(run.error().to_string(), "Database error: Migrations already in progress");
        // The guard belongs to another run, so a refused run has to leave its text exactly as
        // found; clearing it would let the next caller in.
        EXPECT_EQ(setting("migrations_in_progress"), guard);
        EXPECT_FALSE(table_exists("ran_a"));
        // A database without a version normally gets the running one stored early in the run.
        // Finding none here shows that the guard is tested before that step.
        EXPECT_EQ(setting("app_version"), std::nullopt);
    }
}

TEST_F(MigrationRunTest, AStaleGuardIsReplacedWithAWarning) {
    write_rules(R"({"migrations": []})");
    // Five guards that no longer block. Without a pid, 120 seconds is too old while 100 seconds
    // still blocked above, so the limit lies between them. At 500 seconds even a living owner does
    // not help. An empty object and plain text cannot be read as guards and are replaced as well.
    for (const std::string& guard : {guard_json(now_secs() - 30, gone_pid()), guard_json(now_secs() - 120, std::nullopt),
                                     guard_json(now_secs() - 500, ::getpid()), std::string("{}"),
                                     std::string("not a guard")}) {
        // The padding shows that the warning quotes the trimmed value, since the expected log line
        // below has the guard without the spaces and the newline.
        put_guard("  " + guard + "\n");
        auto run = system_->run_migrations(*app_, "2.0.60");
        ASSERT_TRUE(run) << guard << ": " << run.error().to_string();
        EXPECT_NE(logs().find("WARN app::db_utils::migration_system::runner: Replacing stale migration guard with value '" +
                              guard + "'"),
                  std::string::npos)
            << logs();
        EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);
    }
}

TEST_F(MigrationRunTest, DowngradeIsRefusedAndChangesNothing) {
    write_rules(R"({"migrations": [{"id": "a", "migration_file": "migrations/a.sql"}]})");
    write_script("a.sql", "CREATE TABLE ran_a (x);");
    store_version("1.4.0");
    // 1.3.9 is below the stored 1.4.0, so the run has to end before the script is touched. The
    // checks below confirm that the version and the applied list are unchanged and that the guard
    // was released on this error path.
    auto run = system_->run_migrations(*app_, "1.3.9");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(run.error().detail(), "Database downgrade detected: database version 1.4.0 is newer than app version "
                                    "1.3.9. Please upgrade the app or reset the database.");
    EXPECT_EQ(setting("app_version"), "1.4.0");
    EXPECT_TRUE(applied().empty());
    EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);

    // Build metadata alone orders versions too.
    store_version("1.3.9+b");
    // The numbers are equal, and "a" sorts before "b", so the running version counts as the older
    // one and the run is refused as a downgrade.
    EXPECT_FALSE(system_->run_migrations(*app_, "1.3.9+a"));
}

TEST_F(MigrationRunTest, VersionTextsThatAreNotVersionsAreRefused) {
    write_rules(R"({"migrations": []})");
    // A bad running version comes from the caller and gives a ConfigError, whereas a bad stored
    // one further down gives a DatabaseError. Only the start of each message is compared, because
    // the rest is the parser's own wording.
    auto bad_running = system_->run_migrations(*app_, "v2");
    ASSERT_FALSE(bad_running);
    EXPECT_EQ(bad_running.error().kind(), ErrorKind::ConfigError);
    EXPECT_TRUE(bad_running.error().detail().starts_with("Invalid current app version 'v2': "));
    store_version("two");
    auto bad_stored = system_->run_migrations(*app_, "2.0.0");
    ASSERT_FALSE(bad_stored);
    EXPECT_EQ(bad_stored.error().kind(), ErrorKind::DatabaseError);
    EXPECT_TRUE(bad_stored.error().detail().starts_with("Invalid stored database version 'two': "));
    // Versions must have all three parts, so "1.0" and "2" are refused here although the same
    // short forms are valid inside a requirement.
    auto bad_from = system_->get_applicable_migrations(*app_, "1.0", "2.0.0");
    ASSERT_FALSE(bad_from);
    EXPECT_TRUE(bad_from.error().detail().starts_with("Invalid migration from-version '1.0': "));
    auto bad_to = system_->get_applicable_migrations(*app_, "1.0.0", "2");
    ASSERT_FALSE(bad_to);
    EXPECT_TRUE(bad_to.error().detail().starts_with("Invalid migration to-version '2': "));
}

TEST_F(MigrationRunTest, UpgradeSelectsAcrossTheVersionChangeOnce) {
    // For the step from 1.3.9 to 2.0.0, "cross" matches on both sides, "always" sets no
    // requirement, and "later" fails because 1.3.9 is not >=3. That is why "later" needs no
    // script.
    write_rules(R"({"migrations": [
        {"id": "cross", "migration_file": "migrations/cross.sql", "from_version": "<2.0.0", "to_version": ">=2.0.0"},
        {"id": "always", "migration_file": "migrations/always.sql"},
        {"id": "later", "migration_file": "migrations/later.sql", "from_version": ">=3"}
    ]})");
    write_script("cross.sql", "CREATE TABLE ran_cross (x);");
    write_script("always.sql", "CREATE TABLE ran_always (x);");
    store_version("1.3.9");
    auto run = system_->run_migrations(*app_, "2.0.0");
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_EQ(applied(), (std::vector<std::string>{"cross", "always"}));
    EXPECT_EQ(setting("app_version"), "2.0.0");
    EXPECT_NE(logs().find("Version change detected: 1.3.9 -> 2.0.0"), std::string::npos);

    // The same version later: "cross" matches neither side against 2.0.0.
    exec("DELETE FROM migrations WHERE name = 'cross'");
    EXPECT_TRUE(system_->unapplied_migrations_for_current_version(*app_, "2.0.0")->empty());
    auto again = system_->run_migrations(*app_, "2.0.0");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_NE(logs().find("App version unchanged (2.0.0). Checking unapplied migrations"), std::string::npos);
    EXPECT_NE(logs().find("No migrations needed"), std::string::npos);
}

TEST_F(MigrationRunTest, WithoutAStoredVersionTheRunningOneIsStoredFirst) {
    write_rules(R"({"migrations": [
        {"id": "old", "migration_file": "migrations/old.sql", "from_version": "<2.0.0"},
        {"id": "any", "migration_file": "migrations/any.sql"},
        {"id": "pre", "migration_file": "migrations/pre.sql"}
    ]})");
    write_script("any.sql", "CREATE TABLE ran_any (x);");
    auto run = system_->run_migrations(*app_, "2.0.60");
    ASSERT_TRUE(run) << run.error().to_string();
    // "old" wants a stored version below 2.0.0, which the running one is not;
    // "pre" has no script and fails as an optional migration.
    EXPECT_EQ(applied(), std::vector<std::string>{"any"});
    EXPECT_NE(logs().find("No stored version found. Treating database as current version 2.0.60 and checking "
                          "unapplied migrations"),
              std::string::npos);

    // A pre-release is never matched by a requirement without one.
    exec("DELETE FROM app_settings WHERE key = 'app_version'");
    write_rules(R"({"migrations": [{"id": "x", "migration_file": "x.sql"}]})");
    // The rule names no versions at all and has no applied record, so the empty result shows that
    // an omitted requirement excludes pre-releases just as a written one without a pre-release
    // does.
    EXPECT_TRUE(system_->unapplied_migrations_for_current_version(*app_, "2.1.0-beta.1")->empty());

    // A failed first run leaves the running version stored.
    exec("DELETE FROM app_settings WHERE key = 'app_version'");
    // Truncated JSON makes loading the rules fail after the version was stored but before anything
    // could be selected. The guard must still be released.
    write_rules("{");
    auto failed = system_->run_migrations(*app_, "2.0.61");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::ConfigError);
    EXPECT_EQ(setting("app_version"), "2.0.61");
    EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);
}

TEST_F(MigrationRunTest, SelectionOrdersByPriorityAndKeepsTheFirstOfEachId) {
    // Eight entries with two repeated ids. A missing priority counts as 0, so "zero-a" and
    // "zero-b" tie and keep their order in the file.
    write_rules(R"({"migrations": [
        {"id": "ten", "migration_file": "f", "priority": 10},
        {"id": "dup", "migration_file": "f", "priority": 5, "description": "late copy"},
        {"id": "minus", "migration_file": "f", "priority": -1},
        {"id": "zero-a", "migration_file": "f"},
        {"id": "dup", "migration_file": "f", "priority": 1, "description": "early copy"},
        {"id": "zero-b", "migration_file": "f", "priority": 0},
        {"id": "same", "migration_file": "f", "priority": 3, "description": "first"},
        {"id": "same", "migration_file": "f", "priority": 3, "description": "second"}
    ]})");
    auto selected = system_->get_applicable_migrations(*app_, "1.0.0", "2.0.0");
    ASSERT_TRUE(selected) << selected.error().to_string();
    // Sorting comes before duplicates are dropped: the "dup" with priority 1 wins over the one
    // with priority 5 that stands earlier in the file. The two "same" entries tie at 3, so there
    // the file order decides and "first" stays.
    EXPECT_EQ(ids(*selected), (std::vector<std::string>{"minus", "zero-a", "zero-b", "dup", "same", "ten"}));
    EXPECT_EQ(selected->at(3).description, "early copy");
    EXPECT_EQ(selected->at(4).description, "first");
    const std::string log = logs();
    EXPECT_NE(log.find("Found 6 applicable migrations"), std::string::npos);
    EXPECT_NE(log.find("  - minus (priority: -1): No description"), std::string::npos);
    EXPECT_NE(log.find("  - dup (priority: 1): early copy"), std::string::npos);

    write_rules(R"({"migrations": []})");
    EXPECT_TRUE(system_->get_applicable_migrations(*app_, "1.0.0", "2.0.0")->empty());
    EXPECT_NE(logs().find("Found 0 applicable migrations"), std::string::npos);
}

TEST_F(MigrationRunTest, ColumnConditionsSkipAndRecordDuringSelection) {
    // "has-dir" is skipped because its column exists, which also shows that letter case is
    // ignored. "no-col" is skipped because its column is missing. With two conditions both must
    // hold, so "both-skip" fails on the second one: a table that does not exist counts as lacking
    // the column.
    write_rules(R"({"migrations": [
        {"id": "has-dir", "migration_file": "missing.sql", "run_if_absent_column": {"table": "sessions", "column": "PROJECT_Directory"}},
        {"id": "no-col", "migration_file": "missing.sql", "run_if_present_column": {"table": "sessions", "column": "legacy"}},
        {"id": "both-run", "migration_file": "f", "run_if_absent_column": {"table": "sessions", "column": "legacy"},
         "run_if_present_column": {"table": "sessions", "column": "name"}},
        {"id": "both-skip", "migration_file": "f", "run_if_absent_column": {"table": "sessions", "column": "legacy"},
         "run_if_present_column": {"table": "nowhere", "column": "name"}}
    ]})");
    auto selected = system_->get_applicable_migrations(*app_, "1.0.0", "1.0.0");
    ASSERT_TRUE(selected) << selected.error().to_string();
    EXPECT_EQ(ids(*selected), std::vector<std::string>{"both-run"});
    // A rule skipped by its condition is recorded as applied although its script never ran, and
    // selection alone writes that record. Calling get_applicable_migrations is therefore not a
    // read-only query.
    EXPECT_EQ(applied(), (std::vector<std::string>{"has-dir", "no-col", "both-skip"}));
    const std::string log = logs();
    EXPECT_NE(log.find("Migration 'has-dir' skipped: column sessions.PROJECT_Directory already exists"), std::string::npos);
    EXPECT_NE(log.find("Migration 'no-col' skipped: column sessions.legacy is absent"), std::string::npos);
    // Recorded rules are never selected again, whatever their conditions say.
    (void)platform::log::capture_drain();
    ASSERT_TRUE(system_->get_applicable_migrations(*app_, "1.0.0", "1.0.0"));
    EXPECT_EQ(logs().find("skipped"), std::string::npos);
}

TEST_F(MigrationRunTest, AnUnparsableRequirementStopsTheSelectionAfterEarlierRules) {
    // "<0.0.0" can never match 1.0.0, so "broken" would be left out on its from_version alone. Its
    // to_version is parsed all the same, and the bad text turns into an error instead of passing
    // unnoticed.
    write_rules(R"({"migrations": [
        {"id": "skip-1", "migration_file": "f", "run_if_absent_column": {"table": "sessions", "column": "id"}},
        {"id": "skip-2", "migration_file": "f", "run_if_absent_column": {"table": "sessions", "column": "name"}},
        {"id": "broken", "migration_file": "f", "from_version": "<0.0.0", "to_version": "not a range"}
    ]})");
    auto selected = system_->get_applicable_migrations(*app_, "1.0.0", "1.0.0");
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().kind(), ErrorKind::ConfigError);
    EXPECT_TRUE(selected.error().detail().starts_with("Invalid to_version 'not a range' in migration 'broken': "))
        << selected.error().detail();
    // Rules are handled one after another, and the records written for the skipped ones are not
    // undone when a later rule fails.
    EXPECT_EQ(applied(), (std::vector<std::string>{"skip-1", "skip-2"}));
}

TEST_F(MigrationRunTest, AFailedOptionalScriptRollsBackAndLeavesAnErrorLogRow) {
    // The text before the run of "a" is 57 bytes, and 57 + 142 = 199, so the two-byte "é" takes
    // bytes 200 and 201. A plain cut at 200 bytes would keep half of the character and store
    // invalid UTF-8.
    const std::string long_script = "CREATE TABLE half_done (x); INSERT INTO nowhere VALUES ('" +
                                    std::string(142, 'a') + "\xC3\xA9" + std::string(100, 'b') + "');";
    ASSERT_GT(long_script.size(), 200u);
    write_rules(R"({"migrations": [
        {"id": "short", "migration_file": "migrations/short.sql"},
        {"id": "long", "migration_file": "migrations/long.sql"},
        {"id": "good", "migration_file": "migrations/good.sql", "priority": 5}
    ]})");
    // The first statement succeeds and the second fails, so a missing half_short table afterwards
    // proves that the script ran in one transaction that was rolled back.
    write_script("short.sql", "CREATE TABLE half_short (x); INSERT INTO nowhere VALUES (1);");
    write_script("long.sql", long_script);
    write_script("good.sql", "CREATE TABLE ran_good (x);");
    store_version("2.0.0");
    auto run = system_->run_migrations(*app_, "2.0.60");
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_FALSE(table_exists("half_short"));
    EXPECT_FALSE(table_exists("half_done"));
    EXPECT_TRUE(table_exists("ran_good"));
    // Failed optional migrations get no applied record, which leaves them eligible for a later
    // run, yet they neither stop "good" nor keep the version from moving on to 2.0.60.
    EXPECT_EQ(applied(), std::vector<std::string>{"good"});
    EXPECT_EQ(setting("app_version"), "2.0.60");

    // Both failures have the same priority and run in file order, so ordering by id gives "short"
    // first and "long" second.
    auto rows = pool_->query("SELECT message, context, stack, level, metadata FROM error_logs "
                             "WHERE error_type = 'migration_error' ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    const auto& first = rows->at(0);
    EXPECT_TRUE(first.text("message")->starts_with(
        "Migration 'short' failed: Database error: Failed to execute statement 2 of 2: "))
        << *first.text("message");
    EXPECT_NE(first.text("message")->find("no such table: nowhere"), std::string::npos);
    EXPECT_EQ(*first.text("context"), "migration_id: short");
    // This script is shorter than the 200-byte limit, so it is stored whole and without the
    // trailing dots.
    EXPECT_EQ(*first.text("stack"), "CREATE TABLE half_short (x); INSERT INTO nowhere VALUES (1);");
    EXPECT_EQ(*first.text("level"), "ERROR");
    EXPECT_TRUE(first.find("metadata")->is_null());
    // Byte 200 falls inside "é": the excerpt stops before it.
    const std::string stack = *rows->at(1).text("stack");
    EXPECT_EQ(stack, long_script.substr(0, 199) + "...");
    EXPECT_NE(logs().find("WARN app::db_utils::migration_system::execution: Optional migration 'short' failed: "),
              std::string::npos);
}

TEST_F(MigrationRunTest, ARequiredFailureStopsTheRunAndKeepsTheOldVersion) {
    // The priorities -1, 0 and 1 place one migration before the required one and one after it, so
    // the test can tell what is kept from what is never started.
    write_rules(R"({"migrations": [
        {"id": "first", "migration_file": "migrations/first.sql", "priority": -1},
        {"id": "must", "migration_file": "migrations/must.sql", "required": true},
        {"id": "after", "migration_file": "migrations/after.sql", "priority": 1}
    ]})");
    write_script("first.sql", "CREATE TABLE ran_first (x);");
    write_script("must.sql", "CREATE TABLE ran_must (x); SELECT * FROM nowhere;");
    write_script("after.sql", "CREATE TABLE ran_after (x);");
    store_version("2.0.0");
    auto run = system_->run_migrations(*app_, "2.0.60");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), ErrorKind::DatabaseError);
    EXPECT_TRUE(run.error().detail().starts_with("Migration 'must' failed: Database error: ")) << run.error().detail();
    // Each migration commits on its own: "first" keeps its table and its record, while the table
    // created by "must" is rolled back with its failed script.
    EXPECT_EQ(applied(), std::vector<std::string>{"first"});
    EXPECT_TRUE(table_exists("ran_first"));
    EXPECT_FALSE(table_exists("ran_must"));
    EXPECT_FALSE(table_exists("ran_after"));
    // The old version has to stay, so that the next start sees the same version change again and
    // selects with 2.0.0 as the from-version.
    EXPECT_EQ(setting("app_version"), "2.0.0");
    EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);
    EXPECT_NE(logs().find("ERROR app::db_utils::migration_system::execution: Required migration 'must' failed: "),
              std::string::npos);

    // A missing script file of a required migration fails the same way.
    write_rules(R"({"migrations": [{"id": "gone", "migration_file": "migrations/gone.sql", "required": true}]})");
    auto missing = system_->run_migrations(*app_, "2.0.60");
    ASSERT_FALSE(missing);
    // The file error comes through with its own kind and text, without the "Migration ... failed"
    // prefix that a failing script gets. Callers cannot rely on that prefix for every required
    // failure.
    EXPECT_EQ(missing.error().kind(), ErrorKind::FileSystemError);
    EXPECT_EQ(missing.error().detail(), "Failed to read migration file at " +
                                            (resources() / "migrations/gone.sql").string() +
                                            ": No such file or directory");
}

TEST_F(MigrationRunTest, ExecutionRetestsColumnsWithoutReadingTheScript) {
    // The script file does not exist, so success is possible only if the column condition is
    // tested before the file is opened.
    MigrationRule rule = make_rule("col", "migrations/absent-file.sql");
    rule.run_if_absent_column = migration_system::ColumnCondition{"sessions", "NAME"};
    ASSERT_TRUE(system_->execute_migration(rule, *app_));
    EXPECT_EQ(applied(), std::vector<std::string>{"col"});
    EXPECT_NE(logs().find("Migration 'col' skipped at execution: column sessions.NAME already exists"), std::string::npos);
    // The applied record is looked up before the column condition, so the second call reports
    // "already applied" instead of repeating the skip message.
    ASSERT_TRUE(system_->execute_migration(rule, *app_));
    EXPECT_NE(logs().find("Migration 'col' already applied, skipping"), std::string::npos);

    MigrationRule present = make_rule("present", "migrations/absent-file.sql");
    present.run_if_present_column = migration_system::ColumnCondition{"sessions", "legacy"};
    ASSERT_TRUE(system_->execute_migration(present, *app_));
    EXPECT_NE(logs().find("Migration 'present' skipped at execution: column sessions.legacy is absent"), std::string::npos);
}

TEST_F(MigrationRunTest, ChecksAfterTheMigrationsGuardTheStoredVersion) {
    // Links to a profile that does not exist, written past the foreign keys.
    insert_session_row("s1");
    exec("PRAGMA foreign_keys = OFF; "
         "INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s1', 's1', 'ghost', 't1', 'available'), ('s2', 's1', 'ghost', 't2', 'unavailable'); "
         "PRAGMA foreign_keys = ON");
    write_rules(R"({"migrations": []})");
    store_version("2.0.0");
    // An empty list only recovers links and stores the version.
    ASSERT_TRUE(system_->run_migrations(*app_, "2.0.1"));
    EXPECT_EQ(setting("app_version"), "2.0.1");

    write_rules(R"({"migrations": [{"id": "a", "migration_file": "migrations/a.sql"}]})");
    write_script("a.sql", "CREATE TABLE ran_a (x);");
    auto run = system_->run_migrations(*app_, "2.0.2");
    ASSERT_FALSE(run);
    // The table is named once for each violation and not just once overall, so two bad links give
    // two entries.
    EXPECT_EQ(run.error().detail(),
              R"(Foreign key violations detected after migration: ["codex_session_links", "codex_session_links"])");
    // The check comes after the migrations have committed. It cannot undo "a"; it only holds back
    // the new version, which stays at 2.0.1.
    EXPECT_EQ(applied(), std::vector<std::string>{"a"});
    EXPECT_EQ(setting("app_version"), "2.0.1");
}

TEST_F(MigrationRunTest, SpaceIsReclaimedWhenThePruneMigrationIsListed) {
    // This script would fail if it ran, so the test can tell a prune that was skipped from one
    // that was attempted.
    write_script("prune.sql", "SELECT * FROM nowhere;");
    exec("INSERT INTO migrations (name) VALUES ('prune_local_database_footprint_2026_04')");
    MigrationRule prune = make_rule("prune_local_database_footprint_2026_04", "migrations/prune.sql");
    // Listed but already applied: reclaimed all the same.
    ASSERT_TRUE(system_->finish_migrations({prune}, *app_, "2.0.60"));
    EXPECT_NE(logs().find("INFO app::db_utils::migration_system::storage: Reclaiming SQLite free pages after local "
                          "database footprint prune"),
              std::string::npos);
    // Listed and failing as an optional migration: reclaimed too.
    exec("DELETE FROM migrations");
    (void)platform::log::capture_drain();
    // With the record deleted, the script is now attempted and fails. The log was drained first,
    // since the message from the earlier call would otherwise satisfy the check for reclaiming.
    ASSERT_TRUE(system_->finish_migrations({prune}, *app_, "2.0.61"));
    EXPECT_NE(logs().find("Optional migration 'prune_local_database_footprint_2026_04' failed"), std::string::npos);
    EXPECT_NE(logs().find("Reclaiming SQLite free pages"), std::string::npos);
    EXPECT_EQ(setting("app_version"), "2.0.61");
}

TEST_F(MigrationRunTest, AVerifiedBackupIsTakenBeforeTheOwnedProfileCutover) {
    write_rules(R"({"migrations": [{"id": "adopt_owned_codex_profiles_2026_08", "migration_file": "migrations/adopt.sql"}]})");
    write_script("adopt.sql", "CREATE TABLE ran_adopt (x);");
    store_version("2.0.0");
    auto run = system_->run_migrations(*app_, "2.0.60");
    ASSERT_TRUE(run) << run.error().to_string();
    auto files = backup_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("appdata_migration_backup_")) << name;
    EXPECT_TRUE(name.ends_with(".db")) << name;
    // The prefix has 25 characters and ".db" has 3, which leaves exactly 36 for the part that
    // differs between backups, 64 in total.
    EXPECT_EQ(name.size(), std::string("appdata_migration_backup_").size() + 36 + 3);
    EXPECT_NE(logs().find("Created verified Tovalo database backup before owned-profile cutover: " + files[0].string()),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The copy holds the whole
    // database, so only its owner may read or write it, and the directory below is closed to
    // others as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(backups().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The copy shows the database as it was before the migration.
    auto copy = platform::sql::Pool::connect(files[0], {});
    ASSERT_TRUE(copy);
    // Opening the copy and finding no ran_adopt table shows that the backup was made before the
    // script ran, not merely during the same run.
    EXPECT_EQ(*(*copy)->query_one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ran_adopt'")->at(0).integer(), 0);
    (*copy)->close();

    // Already applied: no second backup.
    write_rules(R"({"migrations": [{"id": "adopt_owned_codex_profiles_2026_08", "migration_file": "migrations/adopt.sql"},
                                   {"id": "other", "migration_file": "migrations/adopt.sql"}]})");
    // "other" uses the same script and still has to run, while ran_adopt exists from the first
    // run; without IF NOT EXISTS it would fail. There is thus real work to do, and still no new
    // backup, because the cutover itself is already recorded.
    write_script("adopt.sql", "CREATE TABLE IF NOT EXISTS ran_adopt (x);");
    ASSERT_TRUE(system_->finish_migrations(*migration_system::load_migration_rules(*app_), *app_, "2.0.61"));
    EXPECT_EQ(backup_files().size(), 1u);
}

TEST_F(MigrationRunTest, AFailedBackupStopsTheRunBeforeAnyMigration) {
    insert_session_row("s1");
    exec("PRAGMA foreign_keys = OFF; "
         "INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s1', 's1', 'ghost', 't1', 'available'); PRAGMA foreign_keys = ON");
    // "early" sorts ahead of the cutover with priority -5, yet it must not run either: the backup
    // is taken before the first migration of the list, not just before the one that needs it.
    write_rules(R"({"migrations": [{"id": "early", "migration_file": "migrations/early.sql", "priority": -5},
                                   {"id": "adopt_owned_codex_profiles_2026_08", "migration_file": "migrations/early.sql"}]})");
    write_script("early.sql", "CREATE TABLE IF NOT EXISTS ran_early (x);");
    store_version("2.0.0");
    auto run = system_->run_migrations(*app_, "2.0.60");
    ASSERT_FALSE(run);
    // The dangling profile link was copied along with the data, and verifying the copy finds it.
    // The run fails at that point, which leaves the live database at version 2.0.0.
    EXPECT_EQ(run.error().to_string(), "Database error: Backup contains 1 foreign-key violation(s)");
    EXPECT_FALSE(table_exists("ran_early"));
    EXPECT_TRUE(applied().empty());
    EXPECT_TRUE(backup_files().empty()); // the partial copy is gone too
    EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);
    EXPECT_EQ(setting("app_version"), "2.0.0");
}

TEST_F(MigrationRunTest, TheShippedRulesLetAnExistingDatabaseStart) {
    platform::shell::AppDirectories dirs;
    dirs.local_data = dir_.path();
    // Rules and scripts come from the program's real resource directory, while anything written
    // locally goes to the test's temporary directory.
    dirs.resources = TOVALO_PROGRAM_DIR;
    DirsAppHandle program{dirs};
    store_version("2.0.0");
    auto run = system_->run_migrations(program, "2.0.60");
    // Success means that the shipped rules parse and that no required migration failed. An
    // optional one that fails is only logged and would not show up here.
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_EQ(setting("app_version"), "2.0.60");
}

} // namespace
} // namespace tovalo::db_utils::testing
