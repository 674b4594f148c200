/*
 * Drives a BackupService over a temporary folder of copies whose ages are set by hand, and checks
 * which copies count, when a new one is due, what pruning removes and how failures are handled.
 * One ManualClock ties this together: put() stamps files relative to it, the service reads it, and
 * the scheduler's runtime sleeps on it, so advancing it both ages the copies and wakes the
 * scheduler. The folder, the database and the captured log carry state from one service object to
 * the next. Scheduler tests must wait until the scheduler sleeps before they advance the clock.
 */
#include "support/db_test.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/backup/service.hpp"
#include "support/async_runtime.hpp"
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace tovalo::services::backup {
namespace {

using namespace std::chrono_literals;
using platform::async::ManualClock;

constexpr std::string_view kUuid = "0f8e4b1c-2d3a-4b5c-9d6e-7f8091a2b3c4";

// The interval is in minutes: 1440 is 86,400 seconds. Keeping one copy by default makes pruning
// visible as soon as there are two.
BackupConfig enabled_daily(std::uint32_t keep = 1) { return BackupConfig{true, 1440, keep}; }

class BackupRetentionTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        platform::log::capture_start();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    // Gives a new object for each call, so one test can act on the same folder under different
    // settings.
    BackupService service(BackupConfig config = enabled_daily()) {
        return BackupService(dir_.path(), pool_, config, clock_);
    }

    std::filesystem::path backups() const { return dir_.path() / "backups"; }
    // Replaces the last character of the id by the digit, so `n` must be 0 to 9 to keep its length
    // of 36: periodic(1) ends in "a2b3c1.db".
    static std::string periodic(int n) { return fmt::format("appdata_backup_{}{}.db", kUuid.substr(0, 35), n); }

    // A file in the backup folder whose modification time lies `age` before the clock's wall time.
    std::filesystem::path put(const std::string& name, std::chrono::seconds age) {
        std::filesystem::create_directories(backups());
        const auto path = backups() / name;
        { std::ofstream(path) << "copy"; }
        // The stream has to be closed by now, since a later write would replace the time set here
        // with the real one.
        set_age(path, age);
        return path;
    }
    // A negative age gives a time ahead of the clock. The time is cut to whole seconds, and a
    // symlink would be followed to its target.
    void set_age(const std::filesystem::path& path, std::chrono::seconds age) {
        const auto at = std::chrono::duration_cast<std::chrono::seconds>((clock_->wall_now() - age).time_since_epoch());
        const timespec times[2] = {{at.count(), 0}, {at.count(), 0}};
        // Ends just this function on failure; put() would still return its path, with the test
        // marked as failed.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    // Lists each entry, be it file, folder or link. The error code makes a missing folder read as
    // an empty set instead of throwing.
    std::set<std::string> names() {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(backups(), ec)) out.insert(e.path().filename());
        return out;
    }
    static std::vector<std::string> filenames(const std::vector<std::filesystem::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.filename());
        return out;
    }

    // A whole second, so that ages set through file times are exact; ahead of
    // the real time, so that copies made now are never in its future.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 60s);
};

// Membership needs the exact prefix and ending, in lower case, and an entry that resolves to a
// regular file. A folder and a dangling link with fitting names are therefore left out, while a
// link to a member counts.
TEST_F(BackupRetentionTest, OnlyPeriodicCopiesThatAreFilesBelongToTheSet) {
    const std::string member = periodic(1);
    put(member, 10s);
    put(fmt::format("appdata_backup_{}.partial", kUuid), 10s);
    // Files outside the set are given 5000 s, far older than the member, so pruning would take
    // them first if it counted them.
    put(fmt::format("appdata_migration_backup_{}.db", kUuid), 5000s);
    put(fmt::format("APPDATA_BACKUP_{}.DB", kUuid), 5000s);
    put(fmt::format("appdata_backup_{}.DB", kUuid), 5000s);
    std::filesystem::create_directories(backups() / periodic(2));
    std::filesystem::create_symlink(backups() / member, backups() / periodic(3));
    std::filesystem::create_symlink(backups() / "nowhere", backups() / periodic(4));
    put("appdata_backup_\xff.db", 5000s);

    auto all = service().get_all_backups();
    ASSERT_TRUE(all) << all.error().to_string();
    auto found = filenames(*all);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{member, periodic(3)}));

    // Pruning sees the same set: only the link's twin can go.
    const auto before = names();
    ASSERT_TRUE(service().cleanup_old_backups());
    auto after = names();
    // names() does not follow links, so one removal shows as a difference of one even if the
    // target goes and the link is left dangling. Which of the two goes is left open, as both have
    // the same time.
    EXPECT_EQ(before.size() - after.size(), 1u);
    EXPECT_TRUE(after.contains(periodic(2)));
    EXPECT_TRUE(after.contains(fmt::format("appdata_migration_backup_{}.db", kUuid)));
}

TEST_F(BackupRetentionTest, ACopyIsDueOnlyAfterMoreThanTheWholeInterval) {
    struct Case {
        std::optional<std::chrono::seconds> latest_age;
        bool due;
    };
    // Without any copy one is due at once. At exactly 86,400 s it is not, and one second later it
    // is.
    const Case cases[] = {{std::nullopt, true}, {0s, false}, {86'400s, false}, {86'401s, true}};
    for (const auto& c : cases) {
        // Copies of the previous case would otherwise decide this one.
        std::filesystem::remove_all(backups());
        if (c.latest_age) {
            // This copy is at least 5000 s old and, in the 86,400 s case, 91,400 s, which would be
            // due by itself. The expected false shows that the newest copy alone counts.
            put(periodic(1), *c.latest_age + 5000s);  // an older copy does not decide
            put(periodic(2), *c.latest_age);
        }
        auto due = service().should_create_backup();
        ASSERT_TRUE(due) << due.error().to_string();
        EXPECT_EQ(*due, c.due) << (c.latest_age ? c.latest_age->count() : -1);
    }
    // A fraction of a second over the interval is still within it.
    std::filesystem::remove_all(backups());
    put(periodic(1), 86'400s);
    // The age is now 86,400.9 s and is cut to 86,400, which is not more than the interval. Another
    // 100 ms makes it 86,401.
    clock_->advance(900ms);
    EXPECT_FALSE(*service().should_create_backup());
    clock_->advance(100ms);
    EXPECT_TRUE(*service().should_create_backup());
}

// The pool still has a working database; what is missing is the database file in the service's own
// folder. An empty backup folder would normally make a copy due, so the check for the file must
// come first.
TEST_F(BackupRetentionTest, WithoutADatabaseNothingIsDueAndNoCopyCanBeMade) {
    const testing::TempDir empty;
    BackupService elsewhere(empty.path(), pool_, enabled_daily(), clock_);
    auto due = elsewhere.should_create_backup();
    ASSERT_TRUE(due);
    EXPECT_FALSE(*due);
    auto copy = elsewhere.create_backup();
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().to_string(), "Database error: Database file does not exist");
}

TEST_F(BackupRetentionTest, AFutureModificationTimeIsAnError) {
    // 100 s ahead of the clock, so its age would be negative. That is reported as an error and not
    // taken as zero, which would pass for a fresh copy.
    const auto future = put(periodic(1), -100s);
    auto due = service().should_create_backup();
    ASSERT_FALSE(due);
    EXPECT_EQ(due.error().code(), "INITIALIZATION_ERROR");
    EXPECT_TRUE(due.error().to_string().starts_with("Initialization error: Time calculation error: "))
        << due.error().to_string();
    EXPECT_FALSE(service().get_file_age(future));
    // A file that does not exist is another kind of failure than a time that cannot be computed.
    EXPECT_EQ(service().get_file_age(dir_.path() / "gone.db").error().kind(), ErrorKind::IoError);

    auto at_start = service().initialize();
    // The start-up routine passes the error on to its caller, whereas the scheduler logs it and
    // carries on.
    ASSERT_FALSE(at_start);
    EXPECT_EQ(at_start.error().code(), "INITIALIZATION_ERROR");
}

// With a limit of one, the copy of 10 s stays and those of 20 s and 30 s go, each with its own log
// line and full path.
TEST_F(BackupRetentionTest, PruningKeepsTheNewestAndLogsEachRemoval) {
    const auto newest = put(periodic(1), 10s);
    const auto middle = put(periodic(2), 20s);
    const auto oldest = put(periodic(3), 30s);
    ASSERT_TRUE(service().cleanup_old_backups());
    EXPECT_EQ(names(), std::set<std::string>{periodic(1)});
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("INFO app::services::backup::service: Removed old backup: " + middle.string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO app::services::backup::service: Removed old backup: " + oldest.string() + "\n"),
              std::string::npos);

    // Within the limit nothing is touched.
    put(periodic(4), 40s);
    // Two copies against a limit of five.
    ASSERT_TRUE(service(enabled_daily(5)).cleanup_old_backups());
    EXPECT_EQ(names().size(), 2u);
}

// For equal times the order of the listing decides, and in opposite ways: with a listed before b,
// b is reported as the latest, yet pruning keeps a. The listing order comes from the folder, so
// the test takes its expectations from `listed` and not from the file names.
TEST_F(BackupRetentionTest, EqualTimesPruneTheLaterListedAndReportItAsLatest) {
    put(periodic(1), 10s);
    put(periodic(2), 10s);
    const auto listed = *service().get_all_backups();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(*service().get_latest_backup(), listed[1]);
    ASSERT_TRUE(service().cleanup_old_backups());
    EXPECT_EQ(names(), std::set<std::string>{listed[0].filename().string()});
}

// The superuser may remove files from a read-only folder: the case runs as a
// user who may not.
TEST_F(BackupRetentionTest, AFailedRemovalIsLoggedAndTheOthersGoOn) {
    tovalo::testing::run_as_unprivileged_user([&] {
        put(periodic(1), 10s);
        const auto middle = put(periodic(2), 20s);
        const auto oldest = put(periodic(3), 30s);
        // Deleting a file needs write permission on its folder, not on the file, so this makes
        // each removal fail while listing still works.
        ASSERT_EQ(::chmod(backups().c_str(), 0500), 0);
        auto pruned = service().cleanup_old_backups();
        ::chmod(backups().c_str(), 0700);
        // Pruning succeeds as a whole even though nothing could be removed. The folder is made
        // writable again before this check, because a failed ASSERT leaves the function and the
        // temporary folder must still be removable.
        ASSERT_TRUE(pruned) << pruned.error().to_string();
        EXPECT_EQ(names().size(), 3u);
        const auto log = platform::log::capture_peek();
        // Finding a warning for both files proves that the first failure did not end the loop.
        for (const auto& kept : {middle, oldest}) {
            EXPECT_NE(log.find("WARN app::services::backup::service: Failed to remove old backup " + kept.string() +
                               ": Permission denied\n"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(log.find("Removed old backup"), std::string::npos) << log;
    });
}

TEST_F(BackupRetentionTest, TheStartUpRoutineDoesNothingWhileDisabled) {
    // A default config is a disabled one. The log is compared as a whole, so no other step may
    // have run.
    ASSERT_TRUE(service(BackupConfig{}).initialize());
    EXPECT_FALSE(std::filesystem::exists(backups()));
    EXPECT_EQ(platform::log::capture_peek(), "INFO app::services::backup::service: Backup service is disabled\n");
}

TEST_F(BackupRetentionTest, TheStartUpRoutineCopiesWhenDueAndPrunes) {
    // 90,000 s is past the 86,400 s interval, so a copy is due. It makes three in the folder, and
    // pruning to one then removes both old ones. Copying must come before pruning, or one of the
    // old copies would remain beside the new one.
    put(periodic(1), 90'000s);
    put(periodic(2), 100'000s);
    ASSERT_TRUE(service().initialize());
    const auto left = names();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left.contains(periodic(1)));
    EXPECT_FALSE(left.contains(periodic(2)));
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("Database backup created successfully: "), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("INFO app::services::backup::service: Backup service initialized successfully\n")) << log;

    // The fresh copy is kept and nothing more is made.
    ASSERT_TRUE(service().initialize());
    EXPECT_EQ(names(), left);
}

TEST_F(BackupRetentionTest, TheStartUpRoutineNeverPublishesACorruptCopy) {
    // Foreign keys are switched off for the insert, as SQLite would otherwise reject a row whose
    // references lead nowhere. The row is then copied with the database and found by the check of
    // the copy.
    exec("PRAGMA foreign_keys = OFF; "
         "INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s1', 'nobody', 'ghost', 't1', 'available'); PRAGMA foreign_keys = ON");
    auto started = service().initialize();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), "Database error: Backup contains 2 foreign-key violation(s)");
    // Not even a partial file may stay behind after the failure.
    EXPECT_TRUE(names().empty());
    struct stat st {};
    ASSERT_EQ(::stat(backups().c_str(), &st), 0);
    // The folder itself remains, open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs the scheduler on a runtime that shares the fixture's clock, so minutes pass only when a
// test advances it.
class BackupSchedulerTest : public BackupRetentionTest {
protected:
    void TearDown() override {
        // The runtime goes first, so that no scheduler task is still running when the base class
        // ends the log capture.
        runtime_.reset();
        BackupRetentionTest::TearDown();
    }
    // Waits in real time until the scheduler has gone to sleep on the manual clock. Advancing
    // earlier would be lost: a sleep begun afterwards counts from the new time, and the expected
    // tick would not come.
    void wait_idle(std::size_t sleepers = 1) {
        ASSERT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() >= sleepers; }));
    }
    std::unique_ptr<platform::async::Runtime> runtime_ = testing::make_runtime(clock_);
};

TEST_F(BackupSchedulerTest, EachTickCopiesWhenDue) {
    // An interval of one minute and room for two copies, so the first copy survives when the
    // second is made.
    auto svc = std::make_shared<const BackupService>(dir_.path(), pool_, BackupConfig{true, 1, 2}, clock_);
    put(periodic(1), 30s);
    platform::async::spawn(*runtime_, svc->start_scheduler(runtime_.get()));
    wait_idle();
    // Since the scheduler is already asleep, its first check is over; the single file is a
    // decision and not a matter of timing.
    EXPECT_EQ(names(), std::set<std::string>{periodic(1)});  // 30 s old: not yet due

    // The copy is now 30 + 61 = 91 s old, over the 60 s interval, and the sleep of one minute has
    // ended.
    clock_->advance(61s);
    ASSERT_TRUE(testing::eventually([&] { return names().size() == 2; }));
    wait_idle();
    EXPECT_TRUE(names().contains(periodic(1)));
    EXPECT_NE(platform::log::capture_peek().find(
                  "INFO app::services::backup::service: Starting backup scheduler with interval: 1 minutes\n"),
              std::string::npos);
}

TEST_F(BackupSchedulerTest, AFailingTickIsLoggedAndTheNextOneTriesAgain) {
    auto svc = std::make_shared<const BackupService>(dir_.path(), pool_, BackupConfig{true, 1, 1}, clock_);
    // An hour ahead of the clock, so the age check fails at the first tick and, after the 60 s
    // advance, still does with 3540 s to go.
    put(periodic(1), -3600s);
    platform::async::spawn(*runtime_, svc->start_scheduler(runtime_.get()));
    const std::string line = "ERROR app::services::backup::service: Error checking if backup is needed: "
                             "Initialization error: Time calculation error: ";
    // Counts the occurrences in the whole log, because one line per tick is what shows that the
    // scheduler went on.
    auto count = [&] {
        const auto log = platform::log::capture_peek();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(testing::eventually([&] { return count() == 1; }));
    // The line may be logged before the scheduler sleeps again, so seeing it is not enough to
    // advance the clock.
    wait_idle();
    clock_->advance(60s);
    ASSERT_TRUE(testing::eventually([&] { return count() == 2; }));
    // A failed check must not lead to a copy, nor to pruning.
    EXPECT_EQ(names(), std::set<std::string>{periodic(1)});
}

TEST_F(BackupSchedulerTest, ADisabledSchedulerReturnsAtOnce) {
    const BackupService svc(dir_.path(), pool_, BackupConfig{}, clock_);
    // The guard turns a scheduler that keeps running into a failed test instead of a hang.
    auto done = platform::async::block_on(*runtime_, svc.start_scheduler(runtime_.get()), tovalo::testing::kHangGuard);
    EXPECT_TRUE(done);
    EXPECT_EQ(runtime_->manual_sleepers(), 0u);
}

} // namespace
} // namespace tovalo::services::backup
