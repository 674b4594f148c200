/*
 * Tests how rollout paths missing from the session links are filled in from older migration
 * backups. Each test inserts links in the current schema, places backup files with chosen
 * modification times in the backup folder, runs the recovery and reads the links back. A link
 * takes part if it belongs to the placeholder profile, is unavailable and has a null or blank
 * path. The captured log shows which backups were skipped and how many links were recovered.
 */
#include "migration_fixture.hpp"

#include "db_utils/migration_system/execution/rollout_link_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tovalo::db_utils::testing {
namespace {

namespace recovery = migration_system::execution::rollout_link_recovery;

constexpr std::string_view kPlaceholder = "00000000-0000-0000-0000-000000000000";

class RolloutRecoveryTest : public MigrationTest {
protected:
    void SetUp() override {
        MigrationTest::SetUp();
        // Both profiles used by the links are created here: the placeholder, whose links may be
        // recovered, and another one whose links must be left alone.
        exec("INSERT INTO codex_profiles (profile_id, status) VALUES (?, 'unavailable'), ('other', 'authenticated')",
             {kPlaceholder});
    }

    // The defaults make a link that recovery should pick up. Each test changes one argument to
    // leave that group, such as another profile or a path that is already there.
    void pending_link(std::string_view session, std::string_view profile = kPlaceholder,
                      std::optional<std::string> rollout = std::nullopt, std::string_view status = "unavailable") {
        insert_session_row(session);
        // The numbered parameters let one session id fill the app session, base session and thread
        // columns.
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status) VALUES ($1, $1, $2, $1, $3, $4)",
             {session, profile, rollout, status});
    }

    struct Link {
        std::optional<std::string> rollout;
        std::string status;
    };
    Link link(std::string_view session) {
        auto row = pool_->query_one("SELECT rollout_path, status FROM codex_session_links WHERE app_session_id = ?",
                                    {session});
        EXPECT_TRUE(row);
        // A failed query gives an empty Link after marking the test as failed, so the comparisons
        // that follow do not dereference an error.
        return row ? Link{*row->optional_text("rollout_path"), *row->text("status")} : Link{};
    }

    // A backup from before the cutover: links still carry the transcript path.
    std::filesystem::path old_backup(std::string_view name, std::int64_t mtime,
                                     const std::vector<std::pair<std::string, std::string>>& rows,
                                     std::string_view extra_sql = "") {
        const auto path = backups() / name;
        std::filesystem::create_directories(backups());
        auto conn = platform::sql::Connection::open(path, true);
        EXPECT_TRUE(conn);
        EXPECT_TRUE((*conn)->execute_batch("CREATE TABLE codex_session_links (app_session_id TEXT PRIMARY KEY, "
                                           "codex_session_id TEXT, transcript_path TEXT)"));
        for (const auto& [session, transcript] : rows) {
            EXPECT_TRUE((*conn)->execute("INSERT INTO codex_session_links VALUES (?, 'thread', ?)", {session, transcript}));
        }
        // The extra statements run after the rows are in, so they can damage a database that
        // already has content.
        if (!extra_sql.empty()) {
            EXPECT_TRUE((*conn)->execute_batch(extra_sql));
        }
        // Closed before the time is set, because a write by the connection after that would change
        // the modification time the order depends on.
        conn->reset();
        set_mtime(path, mtime);
        return path;
    }

    static void set_mtime(const std::filesystem::path& path, std::int64_t secs) {
        // The same second goes in as access and as modification time.
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        // ASSERT_EQ returns without a value, so it needs a void function. In old_backup, which
        // returns a path, it would not compile.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Takes the full path a migration run would: the backup folder is found through the
    // application handle and the folder name, and must come out as backups().
    Result<void> recover() { return recovery::recover_pending_rollout_links(*pool_, *app_, services::backup::kBackupDirName); }
};

TEST_F(RolloutRecoveryTest, WithoutPendingLinksTheBackupsAreNotRead) {
    // A plain file in place of the folder makes a listing fail, so the success below shows that no
    // listing was tried.
    write_file(backups(), "a file where the folder should be");
    pending_link("done", kPlaceholder, "/rollouts/done.jsonl", "profile_required");
    ASSERT_TRUE(recover());
    EXPECT_EQ(logs(), "");

    // One pending link is enough to make the same set-up fail.
    pending_link("s1");
    auto failed = recover();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
    EXPECT_TRUE(failed.error().detail().starts_with("Could not list Tovalo migration backups: ")) << failed.error().detail();
}

TEST_F(RolloutRecoveryTest, TheNewestBackupNamingASessionWinsAndEveryBackupIsRead) {
    pending_link("s1");
    pending_link("s2");
    pending_link("s3");
    old_backup("appdata_migration_backup_old.db", 1000, {{"s1", "/old/s1.jsonl"}, {"s2", "/old/s2.jsonl"}});
    // For s1 the newer file wins. For s2 it holds only blanks, which do not count as a path, so
    // the search goes on to the older file.
    old_backup("appdata_migration_backup_new.db", 2000, {{"s1", "/new/s1.jsonl"}, {"s2", "   "}});
    ASSERT_TRUE(recover());
    EXPECT_EQ(link("s1").rollout, "/new/s1.jsonl");
    // A restored path also moves the status on. s3, which no backup names, keeps both its null
    // path and its old status.
    EXPECT_EQ(link("s1").status, "profile_required");
    EXPECT_EQ(link("s2").rollout, "/old/s2.jsonl");
    EXPECT_EQ(link("s3").rollout, std::nullopt);
    EXPECT_EQ(link("s3").status, "unavailable");
    EXPECT_NE(logs().find("INFO app::db_utils::migration_system::execution::rollout_link_recovery: Recovered 2 opaque "
                          "Codex rollout links from Tovalo migration backups"),
              std::string::npos);

    // A second run changes nothing that was restored.
    EXPECT_EQ(*recovery::recover_rollout_paths_from_backup_directory(*pool_, backups()), 0u);
}

TEST_F(RolloutRecoveryTest, OnlyValidCompatibleMigrationBackupsContribute) {
    pending_link("s1");
    pending_link("foreign", "other");
    pending_link("has-path", kPlaceholder, "/kept.jsonl");
    pending_link("blank", kPlaceholder, "  ");
    // These rows name links that must not change as well as s1, and each path starts with /wrong,
    // so a value taken from a bad backup shows at once.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"s1", "/wrong/s1"}, {"foreign", "/wrong/f"}, {"has-path", "/wrong/h"}};
    // The first three files fail on the name alone: wrong ending, wrong prefix, and no underscore
    // after "backup". At time 9000 they are far newer than the good backup added later, and would
    // win if they were accepted.
    old_backup("appdata_migration_backup_x.partial", 9000, rows);
    old_backup("appdata_backup_x.db", 9000, rows);
    old_backup("appdata_migration_backupx.db", 9000, rows);
    // The child row points at parent 7, which does not exist. The file opens and its links can be
    // read, so only a foreign key check tells it from a good one.
    old_backup("appdata_migration_backup_fk.db", 9000, rows,
               "CREATE TABLE parent (id INTEGER PRIMARY KEY); "
               "CREATE TABLE child (p INTEGER REFERENCES parent(id)); INSERT INTO child VALUES (7);");
    // The index entries were stored in ascending order, then the schema text is changed to say
    // descending. The table itself still reads well, and only an integrity check sees the
    // mismatch.
    old_backup("appdata_migration_backup_corrupt.db", 9000, rows,
               "CREATE INDEX links_path ON codex_session_links(transcript_path); PRAGMA writable_schema = ON; "
               "UPDATE sqlite_master SET sql = 'CREATE INDEX links_path ON codex_session_links(transcript_path DESC)' "
               "WHERE name = 'links_path'; PRAGMA writable_schema = OFF;");
    write_file(backups() / "appdata_migration_backup_garbage.db", "this is not a database, not even a little");
    set_mtime(backups() / "appdata_migration_backup_garbage.db", 9000);
    {
        // A backup made after the cutover has no transcript column.
        auto conn = platform::sql::Connection::open(backups() / "appdata_migration_backup_new_schema.db", true);
        ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE codex_session_links (app_session_id TEXT, rollout_path TEXT)"));
    }
    ASSERT_TRUE(recover());
    EXPECT_EQ(link("s1").rollout, std::nullopt);
    EXPECT_EQ(link("foreign").rollout, std::nullopt);
    EXPECT_EQ(link("has-path").rollout, "/kept.jsonl");
    const std::string log = logs();
    EXPECT_NE(log.find("Skipping unreadable Tovalo migration backup: "), std::string::npos) << log;
    // Four is what the three damaged files (foreign key, index, garbage) and the closing warning
    // come to. Wrongly named files and the newer schema are passed over without a line.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](char c) { return c == '\n'; }), 4) << log;
    EXPECT_NE(log.find("WARN app::db_utils::migration_system::execution::rollout_link_recovery: No compatible Tovalo "
                       "migration backup was available to recover external Codex rollout paths"),
              std::string::npos);

    // The valid ones: the blank-path link takes its path from a good backup.
    old_backup("appdata_migration_backup_good.db", 100, {{"s1", "/good/s1"}, {"blank", "/good/blank"},
                                                         {"foreign", "/good/f"}, {"has-path", "/good/h"}});
    ASSERT_TRUE(recover());
    EXPECT_EQ(link("s1").rollout, "/good/s1");
    EXPECT_EQ(link("blank").rollout, "/good/blank");
    // The good backup names this session too, so it is the link's profile that keeps it out. The
    // next link is kept out by the path it already has.
    EXPECT_EQ(link("foreign").rollout, std::nullopt);
    EXPECT_EQ(link("has-path").rollout, "/kept.jsonl");
    // Backup files are only read.
    EXPECT_TRUE(std::filesystem::exists(backups() / "appdata_migration_backup_garbage.db"));
}

TEST_F(RolloutRecoveryTest, OnlyTheSixteenNewestBackupsAreConsidered) {
    pending_link("s1");
    old_backup("appdata_migration_backup_oldest.db", 1000, {{"s1", "/oldest/s1"}});
    // Sixteen empty backups, all newer than the one that knows s1. The limit counts files, not
    // useful ones, so these push it out. Times run from 2000 to 2015, which puts number 15 first
    // and number 0 last.
    for (int k = 0; k < 16; ++k) old_backup(fmt::format("appdata_migration_backup_{}.db", k), 2000 + k, {});
    auto paths = recovery::migration_backup_paths(backups());
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), 16u);
    EXPECT_EQ(paths->front().filename(), "appdata_migration_backup_15.db");
    EXPECT_EQ(paths->back().filename(), "appdata_migration_backup_0.db");
    ASSERT_TRUE(recover());
    EXPECT_EQ(link("s1").rollout, std::nullopt);
}

TEST_F(RolloutRecoveryTest, MissingFolderOrColumnIsNotAFailure) {
    pending_link("s1");
    ASSERT_TRUE(recover());
    EXPECT_NE(logs().find("No compatible Tovalo migration backup was available"), std::string::npos);
    // A folder that is not there gives an empty list, unlike the plain file in its place, which is
    // an error.
    EXPECT_TRUE(recovery::migration_backup_paths(backups())->empty());

    // Without the column there is nowhere to put a path, so the run must succeed and do nothing
    // even though a usable backup exists.
    exec("ALTER TABLE codex_session_links DROP COLUMN rollout_path");
    old_backup("appdata_migration_backup_a.db", 1000, {{"s1", "/a/s1"}});
    ASSERT_TRUE(recover());
}

} // namespace
} // namespace tovalo::db_utils::testing
