/*
 * Drives schedule_backup_service and stop_backup_loop_for_exit on a clock that moves only when a
 * test advances it. A test schedules the service, waits until a sleeper is parked on that clock,
 * advances it over the start delay and then polls the log for the outcome. The order matters: time
 * advanced before the loop is asleep would not count towards its delay. Results are read from the
 * log, the backups folder and the service registered in the app state.
 */
#include "startup_fixture.hpp"

#include "app_setup/backup_scheduling.hpp"
#include "app_setup/database/bootstrap.hpp"
#include "runtime/program_leaving.hpp"
#include "services/backup/service.hpp"
#include "support/hang_guard.hpp"

namespace tovalo::app_setup {
namespace {

using namespace std::chrono_literals;

class BackupSchedulingTest : public testing::StartupTest {
protected:
    void SetUp() override {
        StartupTest::SetUp();
        app_ = new_app();
        // The backup service needs an existing database to copy. The lines this step logs are
        // drained next, so that a test can compare the whole log with the one line of its
        // schedule.
        ASSERT_TRUE(database::initialize_database_light_blocking(*app_, "2.0.60"));
        (void)platform::log::capture_drain();
    }
    std::filesystem::path backups() const { return data_dir() / "backups"; }
    // Matches any part of the log, so a line can be looked for by its fixed beginning when its
    // end, such as a file name, varies.
    bool logged(const std::string& line) { return logs().find(line) != std::string::npos; }

    std::shared_ptr<testing::RecordingAppHandle> app_;
};

TEST_F(BackupSchedulingTest, TheBuiltInServiceStartsTwelveSecondsLaterAndDoesNothing) {
    // An empty config means a disabled service, as the check of config().enabled below confirms.
    schedule_backup_service(app_, {.config = {}, .runtime = runtime_.get()});
    EXPECT_EQ(logs(), "INFO app::app_setup: Scheduling backup service initialization with delay...\n");
    // The loop must be parked before the clock moves, or its twelve seconds would start from the
    // advanced time.
    ASSERT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() >= 1; }));
    // Eleven of the twelve seconds pass and the loop must still sleep; the one second added
    // further down makes it due.
    clock_->advance(11s);
    EXPECT_TRUE(::tovalo::testing::still_asleep_within(*runtime_, 1s));
    EXPECT_FALSE(logged("Initializing backup service (delayed)"));

    clock_->advance(1s);
    ASSERT_TRUE(testing::eventually([&] { return logged("INFO app::app_setup: Backup service initialized successfully\n"); },
                                    5000ms));
    EXPECT_TRUE(in_order(logs(), {
        "INFO app::app_setup: Initializing backup service (delayed)\n",
        "INFO app::app_setup::background_services: Initializing backup service...\n",
        "INFO app::services::backup::service: Backup service is disabled\n",
        "INFO app::app_setup::background_services: Backup service initialized and registered\n",
        "INFO app::app_setup: Backup service initialized successfully\n",
    }));
    // A disabled service is still registered, but it starts no scheduler and does not even create
    // the folder.
    EXPECT_FALSE(logged("Starting backup scheduler"));
    EXPECT_FALSE(std::filesystem::exists(backups()));
    const auto service = app_->try_state<services::backup::BackupService>();
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->config().enabled);
    // No sleeper is left, so the loop has ended and is not waiting for a next tick.
    EXPECT_EQ(runtime_->manual_sleepers(), 0u);
}

TEST_F(BackupSchedulingTest, AnEnabledServiceCopiesAtOnceAndItsFirstTickFindsTheCopyFresh) {
    // Ahead of the real time, so that the copy made now is never in the clock's future.
    clock_->set_wall(std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now() + 60s));
    // The first value enables the service and the second is the interval in minutes, as the
    // scheduler's log line shows.
    schedule_backup_service(app_, {.config = {true, 1440, 1}, .runtime = runtime_.get()});
    ASSERT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() >= 1; }));
    clock_->advance(12s);
    // The scheduler's loop may park on the clock before the starter logs its last line.
    ASSERT_TRUE(testing::eventually([&] { return logged("INFO app::app_setup: Backup service initialized successfully\n"); },
                                    5000ms));
    // The start delay is over by now, so this sleeper is the scheduler waiting on its interval.
    ASSERT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() >= 1; }));
    EXPECT_TRUE(in_order(logs(), {
        "INFO app::app_setup::background_services: Initializing backup service...\n",
        "INFO app::services::backup::service: Created backup directory: " + backups().string() + "\n",
        "INFO app::services::backup::service: Database backup created successfully: ",
        "INFO app::services::backup::service: Backup service initialized successfully\n",
        "INFO app::app_setup::background_services: Backup service initialized and registered\n",
    }));
    // These two lines are looked for outside the ordered list, so the test demands no position for
    // them.
    EXPECT_TRUE(logged("INFO app::app_setup::background_services: Starting backup scheduler...\n"));
    EXPECT_TRUE(logged("Starting backup scheduler with interval: 1440 minutes\n"));
    std::vector<std::filesystem::path> copies;
    for (const auto& e : std::filesystem::directory_iterator(backups())) copies.push_back(e.path());
    // One file means that the start made its copy and the scheduler added no second one.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(services::backup::is_periodic_backup_name(copies[0].filename().string()));
    // The copy holds the same data as the database, so file and folder must be open to their owner
    // alone.
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    EXPECT_EQ(mode_of(backups()), 0700u);
    EXPECT_TRUE(app_->try_state<services::backup::BackupService>());
}

TEST_F(BackupSchedulingTest, AFailedStartIsLoggedAndNothingIsRegistered) {
    std::filesystem::create_directories(backups());
    // The file is closed at the end of the inner block below, so it is complete, with its
    // modification time set, before the service looks at it.
    const auto future = backups() / "appdata_backup_0f8e4b1c-2d3a-4b5c-9d6e-7f8091a2b3c4.db";
    { std::ofstream(future) << "copy"; }
    // The clock stands in 2023; the file was written now, in its future.
    schedule_backup_service(app_, {.config = {true, 1440, 1}, .runtime = runtime_.get()});
    ASSERT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() >= 1; }));
    clock_->advance(12s);
    // The message ends at the colon because the rest of the error text is not fixed here.
    ASSERT_TRUE(testing::eventually(
        [&] { return logged("ERROR app::app_setup: Backup service initialization failed: Initialization error: Time calculation error: "); },
        5000ms))
        << logs();
    // The start failed before registration, so no half-started service may be found in the app
    // state.
    EXPECT_FALSE(app_->try_state<services::backup::BackupService>());
    EXPECT_FALSE(logged("Backup service initialized and registered"));
}

// The exit's stop ends the loop wherever it is (in its delay, or with its
// scheduler parked on the clock), and the program's leaving, recorded before
// it, refuses every later schedule: no start, no copy, nothing left asleep.
TEST_F(BackupSchedulingTest, TheExitsStopEndsTheLoopAndRefusesALaterSchedule) {
    // scheduler_runs tells whether the start delay is let run out before the stop, and so also
    // whether a service is registered at the end.
    struct Case {
        const char* name;
        bool scheduler_runs;
    };
    const Case cases[] = {{"during the delay", false}, {"once the scheduler runs", true}};
    // The second case makes a copy with the real time on it, so the clock must again be ahead of
    // that.
    clock_->set_wall(std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now() + 60s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own app, because a second database initialization on one app is
        // refused once its pool is registered.
        auto app = new_app();
        ASSERT_TRUE(database::initialize_database_light_blocking(*app, "2.0.60"));
        (void)platform::log::capture_drain();
        schedule_backup_service(app, {.config = {true, 1440, 5}, .runtime = runtime_.get()});
        ASSERT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() >= 1; }));
        if (c.scheduler_runs) {
            clock_->advance(kBackupStartDelay);
            // The log line proves that the delay is over. Only after it can a sleeper be taken for
            // the scheduler's and not for the delay's.
            ASSERT_TRUE(testing::eventually([&] { return logged("Starting backup scheduler with interval"); }));
            ASSERT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() >= 1; }));
        }
        // The mark comes before the stop: a schedule arriving between the two would otherwise
        // start a new loop that the stop no longer reaches.
        tovalo::runtime::mark_program_leaving();
        // An empty result would mean that the stop did not finish within the hang guard.
        auto stopped = platform::async::block_on(*runtime_, stop_backup_loop_for_exit(app), tovalo::testing::kHangGuard);
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() == 0; }));
        schedule_backup_service(app, {.config = {true, 1440, 5}, .runtime = runtime_.get()});
        EXPECT_TRUE(logged("INFO app::app_setup: Not scheduling the backup service: the program is leaving\n"));
        EXPECT_EQ(runtime_->manual_sleepers(), 0u);
        // The stop ends the loop but does not withdraw a service that was already registered.
        EXPECT_EQ(app->try_state<services::backup::BackupService>() != nullptr, c.scheduler_runs);
        if (!c.scheduler_runs) EXPECT_FALSE(logged("Initializing backup service"));
        // The mark is held outside the app, so a new app alone would not clear it and the next
        // case could schedule nothing.
        tovalo::runtime::reset_program_leaving_for_tests();
    }
}

} // namespace
} // namespace tovalo::app_setup
