// The usage history operation over a real database, with the active account,
// the Codex profile and the Codex app-server scripted.
#include "usage_history/history.hpp"

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "support/db_test.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "support/hang_guard.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scripted_agents.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <thread>

namespace tovalo::usage_history {
namespace {

using namespace std::chrono_literals;
using runtime::ChatAgent;
using tovalo::testing::ScriptedAppServerState;

constexpr std::int64_t kNow = 1'700'000'000; // the manual clock's first wall second

// The operation finds its services through the app handle, so each test changes one of them or
// passes a bare handle. The 14-day window, the age of the cache and the bound on a silent
// app-server all follow the manual clock, so time passes only when a test advances it.
class UsageHistoryTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The cache belongs to the process and the tests here share the profile "p-1", so a
        // reading left by one would answer for the next.
        codex_tokens::reset_cache_for_tests();
        app->manage<platform::sql::Pool>(pool_);
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        app->manage<agents::codex::auth::CodexAuthService>(codex_auth);
        app->manage<agents::codex::app_server::registry::CodexAppServerRegistry>(
            std::make_shared<tovalo::testing::ScriptedAppServerRegistry>(server));
    }
    void TearDown() override {
        // The runtime stops before the cache is emptied. The other way round, a load still running
        // could store its reading after the reset and leave it for the next test.
        rt.shutdown();
        codex_tokens::reset_cache_for_tests();
    }

    // Writes one row straight into the table, bypassing the code that records usage, so a test can
    // choose any time and account. No reset time is stored as NULL.
    void sample(std::string_view agent, std::string_view account, std::string_view kind, double used,
                std::optional<std::int64_t> resets, std::int64_t at) {
        exec("INSERT INTO agent_usage_samples (agent, account_key, window_kind, used_percent, resets_at, sampled_at) "
             "VALUES ($1, $2, $3, $4, $5, $6)",
             {agent, account, kind, used, resets, at});
    }

    // Without a handle the fixture's app is used. There are two layers of outcome: an empty `r`
    // means the guard time ran out and becomes an exception, which fails the test instead of
    // hanging it, while the Result inside is handed to the test, error or not.
    Result<AgentUsageHistory> load(ChatAgent agent, std::shared_ptr<platform::shell::AppHandle> handle = nullptr) {
        auto r = platform::async::block_on(rt, history(handle ? handle : app, agent, &rt), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("history did not finish");
        return std::move(*r);
    }

    // The order of these members matters: the runtime takes the clock when it is built, so the
    // clock must be declared before it.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    platform::async::Runtime rt{platform::async::Runtime::Options{2, 2, clock}};
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    // "p-1" is the active profile unless a test sets another, no profile or an error.
    std::shared_ptr<tovalo::testing::ScriptedCodexAuth> codex_auth =
        std::make_shared<tovalo::testing::ScriptedCodexAuth>(std::optional<std::string>("p-1"));
    std::shared_ptr<ScriptedAppServerState> server = std::make_shared<ScriptedAppServerState>();
};

TEST_F(UsageHistoryTest, WeeklyReadingsOfTheLast14DaysOfTheActiveAccountOnly) {
    // One second too old for the weekly list, but as the agent's earliest row it still gives
    // recording_since.
    sample("claude", "default", "weekly", 10, std::nullopt, kNow - kWeeklyHistoryWindowSecs - 1);
    // Exactly 14 days old, which still counts: the lower edge of the window is included.
    sample("claude", "default", "weekly", 20, 1'700'500'000, kNow - kWeeklyHistoryWindowSecs);
    sample("claude", "default", "session", 30, std::nullopt, kNow - 100);
    sample("claude", "other", "weekly", 40, std::nullopt, kNow - 100);
    sample("claude", "default", "weekly", 50, std::nullopt, kNow - 50);
    sample("claude", "default", "weekly", 49, std::nullopt, kNow - 50); // same second: insertion order
    sample("codex", "p-1", "weekly", 60, std::nullopt, kNow - 10);

    auto answer = load(ChatAgent::Claude);
    ASSERT_TRUE(answer) << answer.error().to_string();
    // In numbers: 1700000000 - 1209600 (14 days) - 1 = 1698790399, the value in the JSON text
    // below.
    EXPECT_EQ(answer->recording_since, kNow - kWeeklyHistoryWindowSecs - 1);
    EXPECT_EQ(answer->weekly_samples, (std::vector<WeeklySample>{{kNow - kWeeklyHistoryWindowSecs, 20, 1'700'500'000},
                                                                 {kNow - 50, 50, std::nullopt},
                                                                 {kNow - 50, 49, std::nullopt}}));
    EXPECT_FALSE(answer->daily_tokens);
    EXPECT_FALSE(answer->token_summary);
    EXPECT_EQ(server->request_count(), 0u); // Claude never asks the Codex app-server
    // The text is compared whole, so it also fixes the order of the keys, 20.0 instead of 20 for a
    // percentage, and null instead of a left-out key.
    EXPECT_EQ(to_json_text(*answer),
              R"({"agent":"claude","recordingSince":1698790399,"weeklySamples":[{"sampledAt":1698790400,"usedPercent":20.0,"resetsAt":1700500000},{"sampledAt":1699999950,"usedPercent":50.0,"resetsAt":null},{"sampledAt":1699999950,"usedPercent":49.0,"resetsAt":null}],"dailyTokens":null,"tokenSummary":null})");
}

TEST_F(UsageHistoryTest, AnAddedClaudeAccountIsReadByItsId) {
    const std::string id = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    sample("claude", id, "weekly", 70, std::nullopt, kNow - 5);
    // An added account has a folder named by its id as well as the setting that makes it active,
    // so the test provides both. The setting goes directly into the table that the repository
    // reads.
    std::filesystem::create_directories(app->directories().local_data / "claude" / "accounts" / id);
    exec("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES ($1, $2, 0, 0)",
         {agents::claude::runtime::accounts::kActiveAccountSettingKey, id});
    auto answer = load(ChatAgent::Claude);
    ASSERT_TRUE(answer);
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(answer->weekly_samples.size(), 1u);
    EXPECT_EQ(answer->weekly_samples[0].used_percent, 70);
}

TEST_F(UsageHistoryTest, TheAccountLookupFailureFailsTheHistory) {
    // Without its table the active Claude account cannot be read. That must fail the history and
    // not fall back to the "default" account, whose samples could be the wrong ones.
    exec("DROP TABLE app_settings");
    auto claude = load(ChatAgent::Claude);
    ASSERT_FALSE(claude);
    EXPECT_EQ(claude.error().code(), "DATABASE_ERROR");
    EXPECT_TRUE(claude.error().detail().starts_with("Failed to fetch app setting: ")) << claude.error().to_string();

    // An error from the profile service is passed on unchanged. This differs from an empty
    // profile, for which the history succeeds without samples.
    codex_auth->set(Err(AppError::validation_error("Codex profile does not exist or is unavailable.")));
    auto codex = load(ChatAgent::Codex);
    ASSERT_FALSE(codex);
    EXPECT_EQ(codex.error().to_string(), "Validation error: Codex profile does not exist or is unavailable.");
}

TEST_F(UsageHistoryTest, WithoutTheSettingsOrTheProfileServiceTheHistoryFails) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    // The pool is there, so the failures below come from the missing services. Claude's lookup
    // needs the settings and reports their absence as a database that is not ready; Codex needs
    // the profile service and answers with an internal error.
    bare->manage<platform::sql::Pool>(pool_);
    auto claude = load(ChatAgent::Claude, bare);
    ASSERT_FALSE(claude);
    EXPECT_EQ(claude.error().to_string(), "Database error: The desktop database is not ready.");
    auto codex = load(ChatAgent::Codex, bare);
    ASSERT_FALSE(codex);
    EXPECT_EQ(codex.error().to_string(), "Internal error: The settings repository is not initialized.");
}

TEST_F(UsageHistoryTest, CodexWithoutAProfileShowsNoSamplesButTheEarliestReading) {
    sample("codex", "old-profile", "session", 5, std::nullopt, kNow - 1000);
    codex_auth->set(std::optional<std::string>());
    auto answer = load(ChatAgent::Codex);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->weekly_samples.empty());
    // The reading is of another profile and of the "session" kind, so recording_since is limited
    // neither to the active account nor to weekly rows.
    EXPECT_EQ(answer->recording_since, kNow - 1000);
    EXPECT_FALSE(answer->token_summary);
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(UsageHistoryTest, CodexTokenUsageIsReadOnceAndCachedFor300Seconds) {
    sample("codex", "p-1", "weekly", 60, std::nullopt, kNow - 10);
    // The buckets arrive newest first and are expected back oldest first. The manual clock stands
    // on 2023-11-14 (UTC), so both days lie within the last 30.
    server->answer = nlohmann::json::parse(
        R"({"summary":{"lifetimeTokens":1000,"peakDailyTokens":300,"currentStreakDays":2,"longestStreakDays":5},
            "dailyUsageBuckets":[{"startDate":"2023-11-14","tokens":300},{"startDate":"2023-11-13","tokens":200}]})");
    auto first = load(ChatAgent::Codex);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(server->requests[0].first, "account/usage/read");
    // The method is called without parameters, sent as null and not as an empty object.
    EXPECT_TRUE(server->requests[0].second.is_null());
    EXPECT_EQ(server->leases_held.load(), 0); // released after the request
    EXPECT_EQ(first->weekly_samples.size(), 1u);
    EXPECT_EQ(first->token_summary, (TokenSummary{1000, 300, 2, 5}));
    EXPECT_EQ(first->daily_tokens, (std::vector<DailyTokens>{{"2023-11-13", 200}, {"2023-11-14", 300}}));

    clock->advance(299s);
    auto second = load(ChatAgent::Codex);
    ASSERT_TRUE(second);
    EXPECT_EQ(server->request_count(), 1u);
    EXPECT_EQ(second->token_summary, first->token_summary);
    // The total age is now 299 + 1 = 300 s, which is no longer a hit. Had the second load renewed
    // the entry, its age would be 1 s and no second request would follow.
    clock->advance(1s); // the cached age is not renewed by a hit
    ASSERT_TRUE(load(ChatAgent::Codex));
    EXPECT_EQ(server->request_count(), 2u);

    // Another profile is not answered from the first one's cache.
    codex_auth->set(std::optional<std::string>("p-2"));
    // The clock has not moved since the reading for p-1, so only the changed profile can cause
    // this third request.
    ASSERT_TRUE(load(ChatAgent::Codex));
    EXPECT_EQ(server->request_count(), 3u);
}

TEST_F(UsageHistoryTest, AFailedOrUnreadableTokenReadLeavesTheTokenFieldsNullAndIsNotCached) {
    sample("codex", "p-1", "weekly", 60, std::nullopt, kNow - 10);
    // One of the expected lines is logged at debug level, so the filter must let that level
    // through. It applies to the whole process and is put back at the end.
    platform::log::set_filter("debug");
    struct Case {
        // Runs just before the load of its row and changes the shared server. The row that sets
        // lease_error has to stay last, because nothing clears that error again.
        std::function<void()> script;
        const char* log_line;
    } cases[] = {
        {[&] { server->answer = Err(AppError::external_service_error("app-server closed")); },
         "DEBUG app::usage_history: Codex token usage is not available: External service error: app-server closed"},
        {[&] { server->answer = nlohmann::json::parse(R"({"dailyUsageBuckets":[]})"); },
         "WARN app::usage_history: Codex token usage has an unknown shape: missing field `summary`"},
        {[&] { server->answer = nlohmann::json::parse(R"({"summary":{"lifetimeTokens":0.5}})"); },
         "WARN app::usage_history: Codex token usage has an unknown shape: invalid type: floating point `0.5`"},
        {[&] {
             server->answer = nlohmann::json::object();
             server->lease_error = AppError::validation_error("Codex is unavailable while Tovalo is shutting down.");
         },
         "Codex token usage is not available: Validation error: Codex is unavailable while Tovalo is shutting down."},
    };
    std::size_t requests = 0;
    for (auto& c : cases) {
        c.script();
        // Capturing starts anew for each row, so a line logged by an earlier row cannot satisfy a
        // later one.
        platform::log::capture_start();
        auto answer = load(ChatAgent::Codex);
        const auto log = platform::log::capture_take();
        ASSERT_TRUE(answer) << answer.error().to_string();
        // The stored samples are still answered: a failed token read costs only the two token
        // fields.
        EXPECT_EQ(answer->weekly_samples.size(), 1u);
        EXPECT_FALSE(answer->daily_tokens);
        EXPECT_FALSE(answer->token_summary);
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        if (!server->lease_error) {
            EXPECT_EQ(server->request_count(), ++requests); // asked again every time
        }
    }
    // Three of the four rows reach the app-server. The last one gets no lease, so the count must
    // stay at 3.
    EXPECT_EQ(server->request_count(), requests); // no request without a lease
    platform::log::set_filter(platform::log::kDefaultFilter);
}

TEST_F(UsageHistoryTest, AnAppServerThatNeverAnswersIsGivenUpAfterItsOwnBound) {
    server->hang = true;
    // load() blocks until the history is done, so it runs on another thread while this one moves
    // the clock.
    auto answer = std::async(std::launch::async, [&] { return load(ChatAgent::Codex); });
    // Waits up to 2000 x 5 ms = 10 s of real time until the load sleeps on the manual clock.
    // Advancing earlier would be lost: a sleep that begins afterwards counts from the later time
    // and would not end.
    for (int i = 0; i < 2000 && rt.manual_sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rt.manual_sleepers(), 1u);
    // Longer than the operation's own bound, so the single sleeper wakes and the request is given
    // up.
    clock->advance(36s);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto got = answer.get();
    // Giving up is not an error of the history: it succeeds without token fields, like any other
    // failed token read.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(got->token_summary);
    EXPECT_TRUE(got->weekly_samples.empty());
    // The lease is given back even though the request never finished.
    EXPECT_EQ(server->leases_held.load(), 0);
}

TEST_F(UsageHistoryTest, WithoutADatabaseTheHistoryFails) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    auto answer = load(ChatAgent::Codex, bare);
    ASSERT_FALSE(answer);
    // This handle has no profile service either, yet the error is about the database: the pool is
    // looked up before the profile.
    EXPECT_EQ(answer.error(), AppError::database_error("The desktop database is not ready."));
}

TEST_F(UsageHistoryTest, ADatabaseErrorFailsWithTheSqlError) {
    exec("DROP TABLE agent_usage_samples");
    // Calls the stored part directly with an account, so no account lookup or token read is
    // involved and the error can only come from the samples query.
    auto answer = platform::async::block_on(rt, stored_history(pool_, ChatAgent::Claude, "default", std::nullopt, &rt), tovalo::testing::kHangGuard);
    // The outer value says that the call finished within the guard time; the next line checks the
    // operation's own result, which must be an error.
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind(), ErrorKind::SqlError);
}

} // namespace
} // namespace tovalo::usage_history
