// The Claude account snapshot against the scripted tool and host, a real
// settings table and the usage history: one record per home, readings side
// by side, the 60-second cache on a hand-moved clock, and failures shown in
// the record.
#include "agents/claude/runtime/accounts/snapshot.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"
#include "usage_history/recording.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <thread>

namespace tovalo::agents::claude::runtime::accounts::snapshot {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Drives list() with a scripted tool answering the sign-in status and a scripted host answering
// the usage request, on a runtime whose clock moves when a test moves it. The fixture lays out a
// main home named by CLAUDE_CONFIG_DIR and, on request, one added home under the app's local data.
// A test scripts the fakes, lists, then compares the records with the runs the fakes noted down.
// The count of status runs tells a cached reading from a fresh one. Readings and the app handle
// are process-wide, so they are reset before and after each test.
constexpr std::string_view kId = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

class ClaudeSnapshotTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        reset_readings_for_tests();
        // Pruning depends on process-wide state. Without this reset an earlier test could already
        // have used up the first save, and the old row in the first test would never be pruned.
        usage_history::reset_last_prune_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        // The listing needs these settings: a handle without them makes list() fail with
        // DATABASE_ERROR, as the last test shows.
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        app->manage<platform::sql::Pool>(pool_);
        platform::shell::set_global_app_handle(app);
        fs::create_directories(main);
        // Both the listing and its host get the same runtime, so the hand-moved clock governs them
        // both.
        options.runtime = rt.get();
        options.host.runtime = rt.get();
    }
    void TearDown() override {
        // The runtime stops before the resets. A usage save can still be running after a listing
        // has returned, and it must not meet a cleared app handle.
        rt->shutdown();
        platform::shell::reset_global_app_handle_for_tests();
        reset_readings_for_tests();
    }

    // Creating the folder is enough for the account to be listed; no settings row is written. The
    // path is the same on each call, so calling it again after a deletion brings back the same
    // account.
    fs::path add_account() {
        const fs::path folder = app->directories().local_data / "claude" / "accounts" / std::string(kId);
        fs::create_directories(folder);
        return folder;
    }
    // Without this row the default account is the active one.
    void set_active(std::string_view id) {
        exec("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES ($1, $2, 0, 0)",
             {kActiveAccountSettingKey, id});
    }
    // Starts the listing without waiting, which leaves the test thread free to move the clock
    // while the listing runs. An exception from the coroutine is rethrown by get() on the future.
    std::future<Result<std::vector<ClaudeAccount>>> start_listing() {
        return boost::asio::co_spawn(rt->executor(), list(app, paths, options), boost::asio::use_future);
    }
    // Waits in real time, not on the manual clock, and throws once the guard has passed, so a
    // stuck listing fails the test instead of blocking it.
    Result<std::vector<ClaudeAccount>> listing() {
        auto running = start_listing();
        if (running.wait_for(tovalo::testing::kHangGuard) != std::future_status::ready) throw std::runtime_error("the listing did not end");
        return running.get();
    }
    // A failed listing returns its error text in place of the records, so a comparison prints the
    // reason. Each record ends with a newline, the last one too.
    std::string listing_text() {
        auto accounts = listing();
        if (!accounts) return accounts.error().to_string();
        std::string text;
        for (const auto& account : *accounts) text += to_json_text(account) + "\n";
        return text;
    }
    // Counts over the whole test and over all homes, so expected values add up from one listing to
    // the next.
    std::size_t status_runs() { return fake.tool_runs({"auth", "status", "--json"}).size(); }
    // One "agent/account/window/percent" text per row, oldest first by id. The cast drops the
    // fraction: 12.5 becomes "12".
    std::vector<std::string> usage_rows() {
        std::vector<std::string> rows;
        auto found = pool_->query("SELECT agent, account_key, window_kind, used_percent FROM agent_usage_samples ORDER BY id");
        EXPECT_TRUE(found);
        for (const auto& r : *found) {
            rows.push_back(*r.text("agent") + "/" + *r.text("account_key") + "/" + *r.text("window_kind") + "/" +
                           std::to_string(static_cast<int>(*r.f64("used_percent"))));
        }
        return rows;
    }
    // Without a config_dir the rule has no env condition and so does not depend on which home is
    // asking.
    static json usage_rule(std::optional<std::string> config_dir, json actions) {
        json rule = {{"match", {{"method", "usage"}}}, {"actions", std::move(actions)}};
        if (config_dir) rule["env"] = {{"CLAUDE_CONFIG_DIR", *config_dir}};
        return rule;
    }
    // Gives a list with a single action, [{"answer":{"result":...}}], the form usage_rule() takes
    // for its actions.
    static json answer(json result) { return json::array({{{"answer", {{"result", std::move(result)}}}}}); }

    // Members are initialised in this order and some need earlier ones: rt takes the clock, fake
    // and paths read from app, and config takes the text of main. Keep the order when adding
    // members.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime(clock);
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    paths::ClaudePaths paths = paths::ClaudePaths::resolve(*app).value();
    fs::path main = dir_.path() / "main-claude";
    tovalo::testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", main.c_str()};
    SnapshotOptions options;
};

TEST_F(ClaudeSnapshotTest, OneRecordPerHomeWithItsReading) {
    const fs::path added = add_account();
    set_active(kId);
    // A reading past the retention, pruned by the first save of the process
    // once that has stored its own.
    exec("INSERT INTO agent_usage_samples (agent, account_key, window_kind, used_percent, resets_at, sampled_at) "
         "VALUES ('claude', 'gone', 'session', 1, NULL, 0)");
    // Statuses are keyed by home folder, so each account gets its own answer. The signed-out one
    // still carries an email, which its record is expected to keep.
    fake.tool_scenario(
        {{"homes",
          {{main.string(),
            {{"status", {{"stdout", R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max",)"
                                    R"("email":"me@example.com","orgId":"o-1","orgName":"Org"})"}}}}},
           {added.string(), {{"status", {{"stdout", R"({"loggedIn":false,"email":"old@example.com"})"}}}}}}}});
    fake.host_scenario({{"rules", json::array({usage_rule(main.string(),
                                                          answer({{"rateLimitsAvailable", true},
                                                                  {"rateLimits",
                                                                   {{"five_hour", {{"utilization", 12.5},
                                                                                   {"resets_at", "2026-01-01T00:00:30Z"}}},
                                                                    {"seven_day_opus", {{"utilization", 50}}}}}}))})}});

    // The reset time of 00:00:30 is rounded up to the next minute: 1767225600 + 30 s becomes
    // 1767225660. The comparison is on text, so it also fixes the member order, the nulls and 50
    // being written as 50.0.
    EXPECT_EQ(listing_text(),
              R"({"accountId":"default","isDefault":true,"isActive":false,"signedIn":true,"email":"me@example.com",)"
              R"("organization":"Org","planType":"max","usageWindows":[)"
              R"({"kind":"session","model":null,"usedPercent":12.5,"resetsAt":1767225660},)"
              R"({"kind":"weekly","model":"Opus","usedPercent":50.0,"resetsAt":null}],"errorMessage":null})"
              "\n"
              R"({"accountId":"0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b","isDefault":false,"isActive":true,)"
              R"("signedIn":false,"email":"old@example.com","organization":null,"planType":null,"usageWindows":[],)"
              R"("errorMessage":null})"
              "\n");

    // Only the signed-in account asked the host, with its own folder.
    auto starts = fake.host_records_of("start");
    // A fatal check, because the next line reads the first element.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["env"]["CLAUDE_CONFIG_DIR"], main.string());
    EXPECT_EQ(fake.host_records_of("request")[0]["line"].get<std::string>().find(R"("method":"usage")") !=
                  std::string::npos,
              true);
    // Only the plan-wide window reaches the usage history: once the old
    // reading is pruned, the save has stored all it was given.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        // The old row was inserted first, so it stays in front until it is pruned. An empty table
        // ends the wait as well, which lets the check below fail at once when nothing was stored.
        const auto rows = usage_rows();
        return rows.empty() || rows.front() != "claude/gone/session/1";
    }));
    EXPECT_EQ(usage_rows(), (std::vector<std::string>{"claude/default/session/12"}));
}

// Run one after the other, the first status would wait for a file that only the second one
// creates. The pause makes the second reading finish first, so the expected order cannot come from
// the order of completion.
TEST_F(ClaudeSnapshotTest, ReadingsRunSideBySideAndKeepTheHomeOrder) {
    const fs::path added = add_account();
    // Each status waits for the other to have begun; the first also ends last.
    fake.tool_scenario(
        {{"homes",
          {{main.string(),
            {{"status", {{"touch", "a"}, {"wait_for", "b"}, {"pause_ms", 200}, {"stdout", R"({"loggedIn":false,"email":"a@x"})"}}}}},
           {added.string(), {{"status", {{"touch", "b"}, {"wait_for", "a"}, {"stdout", R"({"loggedIn":false,"email":"b@x"})"}}}}}}}});
    auto accounts = listing();
    ASSERT_TRUE(accounts) << accounts.error().to_string();
    ASSERT_EQ(accounts->size(), 2u);
    EXPECT_EQ((*accounts)[0].account_id, "default");
    EXPECT_EQ((*accounts)[0].email, "a@x");
    EXPECT_TRUE((*accounts)[0].is_active);
    EXPECT_EQ((*accounts)[1].account_id, kId);
    EXPECT_EQ((*accounts)[1].email, "b@x");
    EXPECT_FALSE((*accounts)[1].is_active);
    EXPECT_EQ((*accounts)[1].error_message, std::nullopt);
}

TEST_F(ClaudeSnapshotTest, AReadingIsServedForSixtySecondsFailedOrNot) {
    // A status without "homes" is not tied to one folder. The text is not JSON, which fails the
    // reading but not the listing: the error lands in the record.
    fake.tool_scenario({{"status", {{"stdout", "not a status"}}}});
    const std::string failed = R"({"accountId":"default","isDefault":true,"isActive":true,"signedIn":false,)"
                               R"("email":null,"organization":null,"planType":null,"usageWindows":[],)"
                               R"("errorMessage":"External service error: Claude returned an invalid sign-in status."})"
                               "\n";
    EXPECT_EQ(listing_text(), failed);
    // The tool would now answer properly, so seeing the old failure again proves that it came from
    // the cache.
    fake.tool_scenario({{"status", {{"stdout", R"({"loggedIn":false})"}}}});
    clock->advance(59s);
    EXPECT_EQ(listing_text(), failed);
    EXPECT_EQ(status_runs(), 1u);

    // This makes exactly 60 s since the reading, and that already counts as expired: 59 s is
    // served from the cache, 60 s is read again.
    clock->advance(1s);
    auto fresh = listing();
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)[0].error_message, std::nullopt);
    EXPECT_EQ(status_runs(), 2u);

    // Forgetting an unknown id leaves the other readings alone, so the count stays at 2.
    // Forgetting "default" brings a third run although the clock has not moved.
    forget("never-read");
    EXPECT_TRUE(listing());
    EXPECT_EQ(status_runs(), 2u);
    forget("default");
    EXPECT_TRUE(listing());
    EXPECT_EQ(status_runs(), 3u);
}

TEST_F(ClaudeSnapshotTest, ARemovedAccountIsReadAfreshWhenItComesBack) {
    const fs::path added = add_account();
    fake.tool_scenario({{"status", {{"stdout", R"({"loggedIn":false})"}}}});
    // Two status runs, one for each home.
    ASSERT_TRUE(listing());
    // There are two results to check: the outer one says that the coroutine ended within the
    // guard, the inner one that the deletion succeeded.
    auto removed = platform::async::block_on(
        *rt, delete_account(app, ClaudeHome::added(added, std::string(kId)), rt.get()), tovalo::testing::kHangGuard);
    ASSERT_TRUE(removed && *removed);
    add_account();
    ASSERT_TRUE(listing());
    // The clock has not moved, so a reading that outlived the deletion would still be served and
    // the count would stay at 2. The third run must belong to the folder that came back.
    auto runs = fake.tool_runs({"auth", "status", "--json"});
    ASSERT_EQ(runs.size(), 3u);  // the default account's reading came from the cache
    EXPECT_EQ(runs[2]["env"]["CLAUDE_CONFIG_DIR"], added.string());
}

TEST_F(ClaudeSnapshotTest, AFailedUsageReadingKeepsTheSignIn) {
    fake.tool_scenario({{"status", {{"stdout", R"({"loggedIn":true,"email":"me@example.com","subscriptionType":"pro"})"}}}});
    // The first case is an error sent by the host, the other two are answers that arrive but
    // cannot be parsed. The prefix of the message tells the two kinds apart.
    struct Case {
        json actions;
        std::string error_message;
    } cases[] = {
        {json::array({{{"answer", {{"error", "usage is unavailable"}}}}}), "External service error: usage is unavailable"},
        {answer({{"rateLimits", json::object()}}), "Invalid response: Claude usage: missing field `rateLimitsAvailable`"},
        {answer({{"rateLimitsAvailable", true}, {"rateLimits", {{"model_scoped", nullptr}}}}),
         "Invalid response: Claude usage: invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        // The clock stands still here, so without this each later case would be served the record
        // of the first.
        forget("default");
        fake.host_scenario({{"rules", json::array({usage_rule(std::nullopt, c.actions)})}});
        auto accounts = listing();
        ASSERT_TRUE(accounts);
        const ClaudeAccount& account = accounts->at(0);
        EXPECT_TRUE(account.signed_in);
        EXPECT_EQ(account.email, "me@example.com");
        EXPECT_EQ(account.plan_type, "pro");
        EXPECT_TRUE(account.usage_windows.empty());
        EXPECT_EQ(account.error_message, c.error_message);
    }
    // None of the failed readings may leave a row in the usage history.
    EXPECT_TRUE(usage_rows().empty());
}

// The 15 s pass on the manual clock, so the test does not wait for them. It needs start_listing(),
// since listing() would block the thread that has to move the clock.
TEST_F(ClaudeSnapshotTest, AStatusThatHangsIsCutAfterFifteenSeconds) {
    fake.tool_scenario({{"status", {{"hang", true}, {"touch", "asked"}}}});
    auto running = start_listing();
    // The file shows that the tool has been started. Only then is the clock moved, so that the
    // advance falls within the wait for the status.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return fs::exists(fake.folder() / "asked"); }));
    tovalo::testing::advance_when_asleep(*rt, *clock, 1, 15s);
    ASSERT_EQ(running.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    auto accounts = running.get();
    ASSERT_TRUE(accounts);
    EXPECT_FALSE(accounts->at(0).signed_in);
    EXPECT_EQ(accounts->at(0).error_message, "External service error: Claude sign-in status timed out.");
    // A status that timed out counts as signed out, so the host is not started for usage.
    EXPECT_TRUE(fake.host_records_of("start", 0).empty());
}

// A missing settings table fails the listing as a whole, unlike a failed reading, which only marks
// its own record. It fails before the tool is run for any home.
TEST_F(ClaudeSnapshotTest, NoListingWithoutTheSettings) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    auto accounts = platform::async::block_on(*rt, list(bare, paths, options), tovalo::testing::kHangGuard);
    // This checks only that the coroutine ended in time; the next line looks at the result of the
    // listing itself.
    ASSERT_TRUE(accounts);
    ASSERT_FALSE(*accounts);
    EXPECT_EQ(accounts->error().code(), "DATABASE_ERROR");
    EXPECT_EQ(status_runs(), 0u);
}

} // namespace
} // namespace tovalo::agents::claude::runtime::accounts::snapshot
