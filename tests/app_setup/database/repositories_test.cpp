#include "app_setup/database/repositories.hpp"
#include "agents/codex/auth/service.hpp"

#include "db_utils/error_log_repository.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <thread>

namespace tovalo::app_setup::database {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;

class RepositoryWiringTest : public testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        platform::log::capture_start();
    }
    void TearDown() override {
        runtime_.reset();
        (void)platform::log::capture_take();
    }

    std::int64_t wall_secs() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
    }
    // `n` rows stamped `timestamp`, in one statement.
    void add_rows(std::int64_t n, std::int64_t timestamp) {
        if (n == 0) return;
        exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
             "INSERT INTO error_logs (timestamp, level, message) SELECT ?, 'ERROR', 'old ' || i FROM k",
             {n, timestamp});
    }
    std::int64_t rows() { return count("SELECT COUNT(*) FROM error_logs"); }
    Result<void> wire(const std::shared_ptr<platform::shell::AppHandle>& app) {
        auto done = platform::async::block_on(*runtime_, wire_repositories(app, runtime_.get()), tovalo::testing::kHangGuard);
        if (!done) return Err(AppError::internal_error("wiring did not finish"));
        return *done;
    }

    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> runtime_ = testing::make_runtime(clock_);
    std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>(dir_.path());
};

TEST_F(RepositoryWiringTest, PruningDeletesInBatchesUntilOneComesBackShort) {
    const std::int64_t cutoff = wall_secs() - kErrorLogRetentionSecs;
    struct Case {
        std::int64_t old_rows;
        std::uint64_t batches;
    };
    for (const auto& c : {Case{12'000, 3}, Case{5'000, 2}, Case{4'999, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.old_rows);
        exec("DELETE FROM error_logs");
        add_rows(c.old_rows, cutoff - 1);
        add_rows(7, cutoff);  // exactly 30 days old: kept
        auto outcome = platform::async::block_on(*runtime_, prune_error_logs(pool_, cutoff, runtime_.get()), tovalo::testing::kHangGuard);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->deleted, static_cast<std::uint64_t>(c.old_rows));
        EXPECT_EQ(outcome->batches, c.batches);
        EXPECT_EQ(rows(), 7);
    }
}

TEST_F(RepositoryWiringTest, AFailedBatchIsLoggedAndEndsThePruning) {
    add_rows(10, 1);
    exec("CREATE TRIGGER refuse BEFORE DELETE ON error_logs BEGIN SELECT RAISE(ABORT, 'kept on purpose'); END");
    auto outcome = platform::async::block_on(*runtime_, prune_error_logs(pool_, wall_secs(), runtime_.get()), tovalo::testing::kHangGuard);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->batches, 1u);
    EXPECT_EQ(rows(), 10);
    EXPECT_NE(platform::log::capture_peek().find(
                  "WARN app::app_setup::database::repositories: Error log prune failed: "),
              std::string::npos);
    EXPECT_NE(platform::log::capture_peek().find("kept on purpose"), std::string::npos);
}

TEST_F(RepositoryWiringTest, WiringRegistersEachRepositoryOnceAndPrunesThirtySecondsLater) {
    app_->manage<sql::Pool>(pool_);
    add_rows(6, wall_secs() - kErrorLogRetentionSecs - 60);
    add_rows(2, wall_secs());

    ASSERT_TRUE(wire(app_));
    const auto errors = app_->try_state<db_utils::ErrorLogRepository>();
    const auto settings = app_->try_state<db_utils::SettingsRepository>();
    const auto sessions = app_->try_state<db_utils::SessionRepository>();
    const auto codex_auth = app_->try_state<agents::codex::auth::CodexAuthService>();
    ASSERT_TRUE(errors && settings && sessions && codex_auth);
    EXPECT_EQ(settings->pool(), pool_);

    // Wired again: nothing replaced, nothing logged, no second pruning.
    ASSERT_TRUE(wire(app_));
    EXPECT_EQ(app_->try_state<db_utils::ErrorLogRepository>(), errors);
    EXPECT_EQ(app_->try_state<db_utils::SettingsRepository>(), settings);
    EXPECT_EQ(app_->try_state<db_utils::SessionRepository>(), sessions);
    EXPECT_EQ(app_->try_state<agents::codex::auth::CodexAuthService>(), codex_auth);
    const auto log = platform::log::capture_peek();
    EXPECT_EQ(log,
              "INFO app::app_setup::database::repositories: ErrorLogRepository wired\n"
              "INFO app::app_setup::database::repositories: SettingsRepository wired\n"
              "INFO app::app_setup::database::repositories: SessionRepository wired\n"
              "INFO app::app_setup::database::repositories: CodexAuthService wired\n");
    ASSERT_TRUE(testing::eventually([&] { return runtime_->manual_sleepers() >= 1; }));
    EXPECT_EQ(runtime_->manual_sleepers(), 1u);

    clock_->advance(29s);
    EXPECT_TRUE(::tovalo::testing::still_asleep_within(*runtime_, 1s));
    EXPECT_EQ(rows(), 8);
    clock_->advance(1s);
    EXPECT_TRUE(testing::eventually([&] { return rows() == 2; }));
}

TEST_F(RepositoryWiringTest, WithoutAPoolNothingIsWired) {
    auto wired = wire(app_);
    ASSERT_FALSE(wired);
    EXPECT_EQ(wired.error().code(), "INITIALIZATION_ERROR");
    EXPECT_FALSE(app_->try_state<db_utils::SettingsRepository>());
}

} // namespace
} // namespace tovalo::app_setup::database
