// Recording plan-limit readings into a real database: which windows become
// readings, the ten-minute duplicate rule, and the hourly prune of rows older
// than 35 days.
#include "usage_history/recording.hpp"

#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scripted_agents.hpp"
#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace tovalo::usage_history {
namespace {

using namespace std::chrono_literals;
using agents::claude::runtime::accounts::ClaudeUsageWindow;
using agents::claude::runtime::accounts::ClaudeUsageWindowKind;
using chat::contracts::ChatUsageLimits;
using chat::contracts::ChatUsageRateLimit;
using runtime::ChatAgent;

// Rows saved before a test moves the clock carry this value in sampled_at, which lets the tests
// compare whole rows.
constexpr std::int64_t kStart = 1'700'000'000; // the manual clock's first wall second

// One stored reading as it is read back. An empty resets_at stands for SQL NULL, and the defaulted
// equality lets a test compare a whole list of rows, their order included.
struct Row {
    std::string agent, account, kind;
    double used;
    std::optional<std::int64_t> resets_at;
    std::int64_t sampled_at;
    bool operator==(const Row&) const = default;
};

// GoogleTest prints rows through this when a comparison fails, for example "codex/p-1/weekly 40
// NULL @1700000000".
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.agent << "/" << r.account << "/" << r.kind << " " << r.used << " "
              << (r.resets_at ? std::to_string(*r.resets_at) : "NULL") << " @" << r.sampled_at;
}

// The active Codex profile as the test sets it, counting the questions.
class CountingCodexAuth final : public agents::codex::auth::CodexAuthService {
public:
    // The answer has three forms: a profile id, an empty optional for no active profile, or an
    // error.
    explicit CountingCodexAuth(Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
    // The body has no co_await, so the lock is never held across a suspension. Counting and
    // copying the answer happen under one lock, so a question that has been counted is not
    // affected by a later set().
    platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
        std::shared_ptr<platform::shell::AppHandle>) override {
        std::lock_guard lock(mutex_);
        ++asked_;
        co_return answer_;
    }
    // Takes effect from the next question on. It locks because a recording may ask from a thread
    // of the runtime while the test changes the answer.
    void set(Result<std::optional<std::string>> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    int asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    // Guards both fields below.
    std::mutex mutex_;
    Result<std::optional<std::string>> answer_;
    int asked_ = 0;
};

// Joins the database of DbTest with a hand-driven clock, a runtime of its own and an application
// handle that carries the pool, which is where a save looks for the database.
class RecordingTest : public tovalo::testing::DbTest {
protected:
    // The base class goes first because its pool is handed to the handle below. The time of the
    // last prune and the global handle outlive a single test, so both are cleared here: as each
    // test starts its clock at the same second, a prune time left behind would make the next
    // test's first save skip its prune.
    void SetUp() override {
        DbTest::SetUp();
        reset_last_prune_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        app->manage<platform::sql::Pool>(pool_);
        platform::shell::set_global_app_handle(app);
    }
    // The runtime stops before the globals are reset, so that a recording still running does not
    // meet a cleared handle or write a new prune time after the reset.
    void TearDown() override {
        rt.shutdown();
        platform::shell::reset_global_app_handle_for_tests();
        reset_last_prune_for_tests();
    }

    // Waits for the save to end, so a test may count rows right after it; kHangGuard bounds the
    // wait. A failed assertion here leaves only this helper, and the calling test goes on.
    void save_now(ChatAgent agent, std::string account, std::vector<Reading> readings) {
        auto done = platform::async::block_on(rt, save(agent, std::move(account), std::move(readings), &rt), tovalo::testing::kHangGuard);
        ASSERT_TRUE(done);
    }

    // Reads in id order, which is the order of insertion. For resets_at a single dereference
    // unwraps only the column read; the value left is itself optional and is empty for NULL.
    std::vector<Row> rows() {
        auto found = pool_->query("SELECT agent, account_key, window_kind, used_percent, resets_at, sampled_at "
                                  "FROM agent_usage_samples ORDER BY id");
        EXPECT_TRUE(found);
        std::vector<Row> out;
        for (const auto& r : *found) {
            out.push_back(Row{*r.text("agent"), *r.text("account_key"), *r.text("window_kind"), *r.f64("used_percent"),
                              *r.optional_i64("resets_at"), *r.i64("sampled_at")});
        }
        return out;
    }

    // The record functions start work on the runtime without waiting for it, so their rows appear
    // some time later. This polls up to 2000 times with 5 ms between, about ten seconds or more in
    // all. Surplus rows also end the wait, so callers compare the exact rows afterwards.
    bool wait_for_rows(std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (rows().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Declared before the runtime because members are built in this order and the runtime's
    // options take the clock. Its time moves only when a test calls advance().
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    platform::async::Runtime rt{platform::async::Runtime::Options{2, 2, clock}};
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

// The length must match exactly: 300 minutes is the session window and 10'080 (7 x 24 x 60) the
// weekly one, while 301 gives nothing. A reset time of zero or below does not reject the reading,
// it only leaves the reset time empty.
TEST(CodexReadings, OnlyTheSessionAndWeeklyWindowLengthsCount) {
    struct Case {
        std::int64_t minutes;
        std::int64_t resets_at;
        std::optional<Reading> expected;
    } cases[] = {
        {300, 1'700'000'500, Reading{WindowKind::Session, 12.5, 1'700'000'500}},
        {10'080, 1'700'100'000, Reading{WindowKind::Weekly, 12.5, 1'700'100'000}},
        {60, 1'700'000'500, std::nullopt},
        {0, 0, std::nullopt},
        {301, 5, std::nullopt},
        {300, 0, Reading{WindowKind::Session, 12.5, std::nullopt}},
        {300, -30, Reading{WindowKind::Session, 12.5, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codex_reading(ChatUsageRateLimit{12.5, c.minutes, c.resets_at}), c.expected) << c.minutes;
    }
    // The kind follows from the length and not from the slot: the primary limit has 10'080 minutes
    // here, so the weekly reading comes out first.
    ChatUsageLimits limits{ChatUsageRateLimit{10, 10'080, 9}, ChatUsageRateLimit{20, 300, 8}, {}, {}, {}, {}};
    EXPECT_EQ(codex_readings(limits),
              (std::vector<Reading>{{WindowKind::Weekly, 10, 9}, {WindowKind::Session, 20, 8}})); // primary first
    // A limit of another length and a missing limit are both passed over, which leaves an empty
    // list and no error.
    EXPECT_TRUE(codex_readings(ChatUsageLimits{ChatUsageRateLimit{10, 60, 9}, std::nullopt, {}, {}, {}, {}}).empty());
}

// A window that names a model covers only part of the plan, so the 90 percent for Opus must not
// turn into a second weekly reading. The other windows keep their order, and a missing reset time
// stays empty.
TEST(ClaudeReadings, WindowsOfOneModelAreLeftOut) {
    std::vector<ClaudeUsageWindow> windows{
        {ClaudeUsageWindowKind::Session, std::nullopt, 30, 1'700'000'040},
        {ClaudeUsageWindowKind::Weekly, std::string("Opus"), 90, 1'700'500'000},
        {ClaudeUsageWindowKind::Weekly, std::nullopt, 45.5, std::nullopt},
    };
    EXPECT_EQ(claude_readings(windows),
              (std::vector<Reading>{{WindowKind::Session, 30, 1'700'000'040}, {WindowKind::Weekly, 45.5, std::nullopt}}));
}

// Runs the whole path: limits become readings, the active profile id becomes the account key, and
// the clock gives sampled_at. The weekly limit's reset time of 0 must arrive as NULL.
TEST_F(RecordingTest, CodexLimitsAreStoredForTheActiveProfileSessionFirst) {
    app->manage<agents::codex::auth::CodexAuthService>(
        std::make_shared<tovalo::testing::ScriptedCodexAuth>(std::optional<std::string>("p-1")));
    record_codex_limits(ChatUsageLimits{ChatUsageRateLimit{12, 300, 1'700'001'000}, ChatUsageRateLimit{40, 10'080, 0}, {}, {}, {}, {}},
                        &rt);
    ASSERT_TRUE(wait_for_rows(2));
    EXPECT_EQ(rows(), (std::vector<Row>{{"codex", "p-1", "session", 12, 1'700'001'000, kStart},
                                        {"codex", "p-1", "weekly", 40, std::nullopt, kStart}}));
}

// Covers both ways to have no account: the service answers that no profile is active, or it fails.
// Neither may store a row, and the failure must leave its reason in the log.
TEST_F(RecordingTest, CodexReadingsWithoutAProfileAreDropped) {
    auto auth = std::make_shared<CountingCodexAuth>(std::optional<std::string>());
    app->manage<agents::codex::auth::CodexAuthService>(auth);
    platform::log::set_filter("debug");
    platform::log::capture_start();
    // A recording holds the application handle until it ends, a save it
    // makes included: one that asked for the profile and let the handle go
    // has stored all it will.
    const auto holders = app.use_count();
    const auto ended = [&](int recordings) {
        // Both conditions are needed. The count of questions alone is reached before a save could
        // finish, and the holder count alone is already met before a recording has begun.
        return tovalo::testing::eventually([&] { return auth->asked() == recordings && app.use_count() == holders; });
    };
    record_codex_limits(ChatUsageLimits{ChatUsageRateLimit{12, 300, 0}, std::nullopt, {}, {}, {}, {}}, &rt);
    ASSERT_TRUE(ended(1));
    // Changed only after the first recording has ended, so exactly the second one sees the error.
    auth->set(Err(AppError::database_error("settings unreadable")));
    record_codex_limits(ChatUsageLimits{ChatUsageRateLimit{12, 300, 0}, std::nullopt, {}, {}, {}, {}}, &rt);
    ASSERT_TRUE(ended(2));
    const auto log = platform::log::capture_take();
    // The filter is shared by the whole process, so it goes back to its default before the checks.
    platform::log::set_filter(platform::log::kDefaultFilter);
    EXPECT_NE(log.find("Codex usage is not saved: Database error: settings unreadable"), std::string::npos) << log;
    EXPECT_TRUE(rows().empty());
}

// The caller names the account here, so no profile service is registered. Of the two weekly
// windows only the one without a model is stored.
TEST_F(RecordingTest, ClaudeWindowsAreStoredForTheAccount) {
    record_claude_windows("default",
                          {{ClaudeUsageWindowKind::Weekly, std::string("Sonnet"), 80, std::nullopt},
                           {ClaudeUsageWindowKind::Weekly, std::nullopt, 33, 1'700'600'000}},
                          &rt);
    ASSERT_TRUE(wait_for_rows(1));
    EXPECT_EQ(rows(), (std::vector<Row>{{"claude", "default", "weekly", 33, 1'700'600'000, kStart}}));
}

// The save must end quietly in both cases: first there is no global handle, then there is one that
// manages no pool. The rows are read through the fixture's own pool, which stays usable
// throughout.
TEST_F(RecordingTest, NothingIsStoredBeforeTheHandleOrThePoolExists) {
    platform::shell::reset_global_app_handle_for_tests();
    save_now(ChatAgent::Claude, "default", {{WindowKind::Session, 1, std::nullopt}});
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    platform::shell::set_global_app_handle(bare);
    save_now(ChatAgent::Claude, "default", {{WindowKind::Session, 1, std::nullopt}});
    EXPECT_TRUE(rows().empty());
}

// The steps build on each other, and each reading is compared with the newest stored row of its
// agent, account and window kind. It is skipped only if that row is under 600 s old, the
// percentage moved by less than 0.5 and the reset time is the same. After 10.0 at second 0, a
// 10.49 at second 599 is skipped, but 10.5 in that same second is stored and becomes the row to
// compare with.
TEST_F(RecordingTest, ARepeatOfTheNewestReadingWithinTenMinutesIsSkipped) {
    struct Step {
        std::chrono::seconds advance;
        Reading reading;
        bool stored;
        const char* what;
    } steps[] = {
        {0s, {WindowKind::Weekly, 10.0, std::nullopt}, true, "first reading"},
        {0s, {WindowKind::Weekly, 10.0, std::nullopt}, false, "same reading, same second"},
        {599s, {WindowKind::Weekly, 10.49, std::nullopt}, false, "moved by 0.49 within 599 s"},
        {0s, {WindowKind::Weekly, 10.5, std::nullopt}, true, "moved by exactly 0.5"},
        {600s, {WindowKind::Weekly, 10.5, std::nullopt}, true, "newest row exactly 600 s old"},
        {1s, {WindowKind::Weekly, 10.5, 1'800'000'000}, true, "reset time from NULL to a value"},
        {1s, {WindowKind::Weekly, 10.5, 1'800'000'000}, false, "same reset time"},
        {1s, {WindowKind::Weekly, 10.5, 1'800'000'060}, true, "reset time changed"},
        {1s, {WindowKind::Weekly, 10.5, std::nullopt}, true, "reset time back to NULL"},
        {1s, {WindowKind::Weekly, 10.5, 1'800'000'000}, true, "equal to an older row, not to the newest"},
        {1s, {WindowKind::Session, 10.5, 1'800'000'000}, true, "the other window kind is separate"},
    };
    std::size_t expected_rows = 0;
    for (const auto& step : steps) {
        // Each advance counts from the previous step, not from the newest stored row; a skipped
        // reading does not restart the ten minutes.
        clock->advance(step.advance);
        save_now(ChatAgent::Codex, "p-1", {step.reading});
        if (step.stored) ++expected_rows;
        EXPECT_EQ(rows().size(), expected_rows) << step.what;
    }
    // Another account of the same agent is never a duplicate.
    save_now(ChatAgent::Codex, "p-2", {{WindowKind::Session, 10.5, 1'800'000'000}});
    EXPECT_EQ(rows().size(), expected_rows + 1);
}

TEST_F(RecordingTest, OldRowsArePrunedAtMostOnceAnHour) {
    const std::int64_t now = kStart;
    // One row sits exactly on the age limit and the other is one second past it, so the test shows
    // that the limit itself is still kept.
    exec("INSERT INTO agent_usage_samples (agent, account_key, window_kind, used_percent, resets_at, sampled_at) "
         "VALUES ('claude', 'a', 'weekly', 1, NULL, $1), ('codex', 'b', 'session', 1, NULL, $2)",
         {now - kRetentionSecs, now - kRetentionSecs - 1});
    // No prune has been noted yet, so this save prunes. Two rows remain: the one on the limit and
    // the new reading.
    save_now(ChatAgent::Claude, "default", {{WindowKind::Session, 5, std::nullopt}});
    auto kept = rows();
    ASSERT_EQ(kept.size(), 2u); // the row exactly 35 days old survives
    EXPECT_EQ(kept[0].sampled_at, now - kRetentionSecs);

    // The next save in the same hour does not prune, even when a row is due.
    clock->advance(3599s);
    save_now(ChatAgent::Claude, "default", {{WindowKind::Session, 6, std::nullopt}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_usage_samples WHERE sampled_at = $1", {now - kRetentionSecs}), 1);
    // Now 3600 s have passed since the first prune, so this save prunes again and removes the row
    // that the save before had left.
    clock->advance(1s);
    save_now(ChatAgent::Claude, "default", {{WindowKind::Session, 7, std::nullopt}});
    // Every reading saved by this test is stamped at or after the start second, so only the
    // inserted row could still be counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_usage_samples WHERE sampled_at < $1", {now}), 0);
}

// Without the table each insert and the prune fail while the database itself stays open. Two
// failure lines prove that the weekly reading was tried after the session one had failed.
TEST_F(RecordingTest, FailedWritesAreLoggedAndTheOtherReadingsStillTried) {
    exec("DROP TABLE agent_usage_samples");
    platform::log::capture_start();
    save_now(ChatAgent::Codex, "p-1", {{WindowKind::Session, 1, std::nullopt}, {WindowKind::Weekly, 2, std::nullopt}});
    const auto log = platform::log::capture_take();
    std::size_t failures = 0;
    // Each search starts one character past the last match, so every line is counted once.
    for (auto at = log.find("Could not save a codex usage reading: SQL error:"); at != std::string::npos;
         at = log.find("Could not save a codex usage reading: SQL error:", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 2u) << log;
    EXPECT_NE(log.find("Could not delete old usage readings: SQL error:"), std::string::npos) << log;
    // A failed prune still counts: the next save within the hour does not try again.
    platform::log::capture_start();
    save_now(ChatAgent::Codex, "p-1", {{WindowKind::Session, 1, std::nullopt}});
    EXPECT_EQ(platform::log::capture_take().find("Could not delete"), std::string::npos);
}

} // namespace
} // namespace tovalo::usage_history
