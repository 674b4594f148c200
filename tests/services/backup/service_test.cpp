/*
 * Runs the backup service against the fixture's folder and pool and checks its defaults, the names
 * it allocates, the copies it publishes, its check of a copy and its errors. Most tests build the
 * service anew for each call, so what links one call to the next is the database and the `backups`
 * folder, not the service object. A successful copy ends as one `.db` file; a failed one must
 * leave nothing in the folder. The tests that take rights away from the folder keep the results,
 * give the rights back and only then assert.
 */
#include "support/db_test.hpp"

#include "platform/log/log.hpp"
#include "services/backup/service.hpp"
#include "support/unprivileged.hpp"

#include <fstream>
#include <regex>
#include <sys/stat.h>

namespace tovalo::services::backup {
namespace {

class BackupServiceTest : public tovalo::testing::DbTest {
protected:
    // The default configuration has backups switched off, yet the copy tests succeed through it:
    // create_backup_with_prefix() does not depend on that switch.
    BackupService service() { return BackupService(dir_.path(), pool_, BackupConfig{}); }
    std::filesystem::path backups() const { return dir_.path() / "backups"; }
    std::vector<std::string> backup_names() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code passed in, a folder that is missing or cannot be listed gives no
        // entries instead of an exception. An empty result therefore does not prove that the
        // folder exists. The order of entries is unspecified, so comparing the whole vector suits
        // at most one file.
        for (const auto& e : std::filesystem::directory_iterator(backups(), ec)) names.push_back(e.path().filename());
        return names;
    }
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        // If stat fails, the zeroed struct makes the result 0, and the failed expectation names
        // the path.
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    }
};

TEST_F(BackupServiceTest, BuiltInConfigurationIsOffDailyKeepingOne) {
    const BackupConfig config;
    EXPECT_FALSE(config.enabled);
    // 1440 minutes are 24 times 60, which is one day.
    EXPECT_EQ(config.interval_minutes, 1440u);
    EXPECT_EQ(config.max_backups, 1u);
    EXPECT_EQ(service().backup_dir(), dir_.path() / "backups");
}

TEST_F(BackupServiceTest, AllocatedPathsShareOneFreshV4UuidAndCreateNothing) {
    auto paths = service().allocate_backup_paths("appdata_backup");
    ASSERT_TRUE(paths);
    // Group 1 is the UUID and group 2 the extension. The fixed 4 that opens the third block is the
    // UUID version, and one of 8, 9, a or b opening the fourth is its variant.
    const std::regex form("appdata_backup_([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\\.(partial|db)");
    std::smatch partial;
    std::smatch final_match;
    // The match results point into the searched strings, so both names need variables that outlive
    // the matches.
    const std::string partial_name = paths->partial.filename();
    const std::string final_name = paths->final_path.filename();
    ASSERT_TRUE(std::regex_match(partial_name, partial, form)) << partial_name;
    ASSERT_TRUE(std::regex_match(final_name, final_match, form)) << final_name;
    EXPECT_EQ(partial[1], final_match[1]);
    EXPECT_EQ(partial[2], "partial");
    EXPECT_EQ(final_match[2], "db");
    EXPECT_EQ(paths->partial.parent_path(), backups());
    // Allocation only works out names; even the folder is left to the copy itself.
    EXPECT_FALSE(std::filesystem::exists(backups()));
    // A second call draws another UUID, so two copies with the same prefix do not collide.
    EXPECT_NE(service().allocate_backup_paths("appdata_backup")->final_path, paths->final_path);
}

TEST_F(BackupServiceTest, ACopyIsVerifiedPublishedAndPrivate) {
    exec("CREATE TABLE kept (x); INSERT INTO kept VALUES (42)");
    platform::log::capture_start();
    auto created = service().create_backup_with_prefix("appdata_migration_backup");
    const std::string log = platform::log::capture_take();
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->parent_path(), backups());
    // A single entry also shows that no `.partial` file stayed beside the published one.
    EXPECT_EQ(backup_names(), std::vector<std::string>{created->filename()});
    EXPECT_EQ(mode_of(*created), 0600u);
    EXPECT_EQ(mode_of(backups()), 0700u);
    // Both messages are searched as one string, so they must be adjacent and in this order: the
    // copy is verified before success is logged.
    EXPECT_NE(log.find("INFO app::services::backup::service: Backup integrity verified successfully\n"
                       "INFO app::services::backup::service: Database backup created successfully: " +
                       created->string()),
              std::string::npos)
        << log;
    // A separate pool on the new file proves that the row comes from the copy and not from the
    // source database.
    auto copy = platform::sql::Pool::connect(*created, {});
    ASSERT_TRUE(copy);
    EXPECT_EQ(*(*copy)->query_one("SELECT x FROM kept")->i64("x"), 42);
    (*copy)->close();
    EXPECT_TRUE(BackupService::verify_backup_file(*created));
}

TEST_F(BackupServiceTest, FailuresLeaveNoFileBehind) {
    // A violation of the foreign keys makes the copy fail its check.
    exec("PRAGMA foreign_keys = OFF; "
         "INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s1', 'nobody', 'ghost', 't1', 'available'); PRAGMA foreign_keys = ON");
    auto invalid = service().create_backup_with_prefix("appdata_backup");
    ASSERT_FALSE(invalid);
    // One inserted row gives a count of 2, because each broken reference is counted, not each
    // faulty row.
    EXPECT_EQ(invalid.error().to_string(), "Database error: Backup contains 2 foreign-key violation(s)");
    EXPECT_TRUE(backup_names().empty());

    // The pool still works here, so the error comes from looking for the database file in the
    // given folder. That check comes before any folder is made, which is why `empty` must not
    // exist afterwards.
    BackupService elsewhere(dir_.path() / "empty", pool_, BackupConfig{});
    auto missing = elsewhere.create_backup_with_prefix("appdata_backup");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Database error: Database file does not exist");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "empty"));

    // The folder's name has to be free before a regular file can take it; that file then keeps the
    // service from having a folder there.
    std::filesystem::remove_all(backups());
    { std::ofstream(backups()) << "not a folder"; }
    auto blocked = service().create_backup_with_prefix("appdata_backup");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), ErrorKind::IoError);
}

TEST_F(BackupServiceTest, VerificationNeverCreatesAndNamesTheFault) {
    const auto missing = dir_.path() / "missing.db";
    auto absent = BackupService::verify_backup_file(missing);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().detail().starts_with("Failed to connect to backup for verification: "))
        << absent.error().detail();
    // SQLite can create a missing file on opening, and the resulting empty database would pass an
    // integrity check. Verification must therefore open without creating.
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto garbage = dir_.path() / "garbage.db";
    { std::ofstream(garbage) << "definitely not an SQLite database file, just some words"; }
    // SQLite does not read the header until the first query, so this file passes the connection
    // step and fails in the check, with the other prefix.
    auto not_db = BackupService::verify_backup_file(garbage);
    ASSERT_FALSE(not_db);
    EXPECT_TRUE(not_db.error().detail().starts_with("Backup integrity check failed: ")) << not_db.error().detail();
    EXPECT_TRUE(not_db.error().detail().ends_with("file is not a database")) << not_db.error().detail();

    const auto corrupt = dir_.path() / "corrupt.db";
    {
        // The block ends this connection's life before verification opens the file and reads the
        // altered schema afresh.
        auto conn = platform::sql::Connection::open(corrupt, true);
        // The index entries are stored ascending, while the rewritten schema text declares them
        // descending. The check then searches in the wrong direction and misses a row. Two rows
        // are needed, since a single entry is in order either way.
        ASSERT_TRUE((*conn)->execute_batch(
            "CREATE TABLE t (a); CREATE INDEX i ON t(a); INSERT INTO t VALUES (1), (2); PRAGMA writable_schema = ON; "
            "UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t(a DESC)' WHERE name = 'i'; PRAGMA writable_schema = OFF;"));
    }
    auto broken = BackupService::verify_backup_file(corrupt);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().detail().starts_with("Backup integrity check failed: row ")) << broken.error().detail();
    EXPECT_TRUE(broken.error().detail().ends_with(" missing from index i")) << broken.error().detail();
}

// Permission-denied paths, as a user whom the folder's mode binds (the
// superuser passes every mode).
TEST_F(BackupServiceTest, AFolderThatRefusesNewFilesFailsTheCopyAndLeavesNothing) {
    tovalo::testing::run_as_unprivileged_user([&] {
        std::filesystem::create_directory(backups());
        // Mode 0500 lets the owner list and enter the folder but not create files in it.
        ASSERT_EQ(::chmod(backups().c_str(), 0500), 0);
        auto refused = service().create_backup_with_prefix("appdata_backup");
        ::chmod(backups().c_str(), 0700);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::IoError) << refused.error().to_string();
        EXPECT_NE(refused.error().to_string().find("Permission denied"), std::string::npos)
            << refused.error().to_string();
        EXPECT_TRUE(backup_names().empty());
    });
}

TEST_F(BackupServiceTest, AFolderThatCannotBeListedIsAnErrorNotAnEmptySet) {
    tovalo::testing::run_as_unprivileged_user([&] {
        std::filesystem::create_directory(backups());
        { std::ofstream(backups() / "appdata_backup_kept.db") << "copy"; }
        // Mode 0300 is the reverse case: files can be created and opened by name, but not listed.
        // A service that took the failed listing for an empty folder could still write a copy
        // here.
        ASSERT_EQ(::chmod(backups().c_str(), 0300), 0);
        const BackupService enabled(dir_.path(), pool_, BackupConfig{true, 1440, 1});
        // All four calls run while the folder is unreadable, and their results are checked after
        // the mode is restored. An early return from a failed assertion would otherwise leave a
        // folder that cannot be listed, and backup_names() would report it as empty.
        auto listed = enabled.get_all_backups();
        auto latest = enabled.get_latest_backup();
        auto pruned = enabled.cleanup_old_backups();
        auto started = enabled.initialize();
        ::chmod(backups().c_str(), 0700);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), ErrorKind::IoError);
        EXPECT_NE(listed.error().to_string().find("Permission denied"), std::string::npos)
            << listed.error().to_string();
        EXPECT_FALSE(latest);
        EXPECT_FALSE(pruned);
        // The start-up routine neither copies (it cannot tell whether a copy is
        // due) nor reports success.
        ASSERT_FALSE(started);
        // Start-up passes on the listing error itself, not one of its own.
        EXPECT_EQ(started.error(), listed.error());
        // The old file is still the only entry, so nothing was pruned and nothing added.
        EXPECT_EQ(backup_names(), std::vector<std::string>{"appdata_backup_kept.db"});
    });
}

} // namespace
} // namespace tovalo::services::backup
