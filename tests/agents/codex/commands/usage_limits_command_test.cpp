// "codex_usage_limits_command" as the page calls it: through the program's
// dispatcher, from the main window, against a scripted app-server, with the
// usage history in a real database.
#include "agents/codex/commands/usage_limits.hpp"

#include "agents/codex/usage_limits/usage_limits.hpp"
#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"
#include "support/scripted_agents.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::commands::usage_limits {
namespace {

using platform::shell::IpcJsonBody;
using tovalo::testing::FakeShell;

// Runs the command through the dispatcher the program builds, with the clock, the app-server and
// the profile under the test's control. The clock, the limits cache and the app handle are
// process-wide, so SetUp installs or clears them and TearDown puts them back; without that, one
// test would see what another left. A test scripts `server` and `auth`, moves `clock`, runs
// `call()`, and then compares the answer with the requests the server saw and the rows in the
// usage table.
class CodexUsageLimitsCommandTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        platform::async::Runtime::set_global_clock_for_tests(clock);
        // A reply left in the cache would be answered without a request, and the request counts
        // below would be off.
        codex::usage_limits::reset_codex_usage_limits_cache_for_tests();
        shell = FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        shell->manage<platform::sql::Pool>(pool_);
        // The type is named explicitly so that the scripted object is found under the base type
        // the command asks for, not under its own.
        shell->manage<app_server::registry::CodexAppServerRegistry>(
            std::make_shared<tovalo::testing::ScriptedAppServerRegistry>(server));
        shell->manage<auth::CodexAuthService>(auth);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its app handle.
        ASSERT_TRUE(platform::shell::set_global_app_handle(shell));
    }
    void TearDown() override {
        platform::shell::reset_global_app_handle_for_tests();
        codex::usage_limits::reset_codex_usage_limits_cache_for_tests();
        // Null takes the manual clock away again; otherwise later tests would run on a clock that
        // nobody advances.
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    // A function that returns a value cannot use ASSERT, so a missing answer is recorded as a
    // failure and replaced by an empty one, which the caller can still read.
    platform::shell::IpcAnswer call() {
        auto answer = shell->call("main", "codex_usage_limits_command", IpcJsonBody{"{}"});
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // COUNT(*) gives one row even for an empty table, so this also works before anything is
    // recorded.
    std::int64_t samples() {
        return pool_->query_one("SELECT COUNT(*) AS n FROM agent_usage_samples")->i64("n").value();
    }

    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    // Created with the fixture and kept here, so a change a test makes to it reaches the same
    // object the shell was given in SetUp.
    std::shared_ptr<tovalo::testing::ScriptedAppServerState> server =
        std::make_shared<tovalo::testing::ScriptedAppServerState>();
    std::shared_ptr<tovalo::testing::ScriptedCodexAuth> auth =
        std::make_shared<tovalo::testing::ScriptedCodexAuth>(std::optional<std::string>("p-1"));
    std::shared_ptr<FakeShell> shell;
};

TEST_F(CodexUsageLimitsCommandTest, MapsTheReplyRecordsItAndAnswersFromTheCacheForFiftyNineSeconds) {
    // The primary window has windowDurationMins present but null, and that wins over the 300 next
    // to it: the answer says 0 minutes. The secondary window has only windowMinutes, so its 10080
    // is used.
    server->answer = nlohmann::json::parse(R"({"rateLimits":{
        "primary":{"usedPercent":12,"windowDurationMins":null,"windowMinutes":300,"resetsAt":1700000100},
        "secondary":{"usedPercent":40.5,"windowMinutes":10080,"resetsAt":1700500000},
        "credits":{"hasCredits":true,"balance":3},
        "planType":"pro"}})");
    auto first = call();
    ASSERT_TRUE(first.ok) << first.json;
    // Compared as text, so key order and number form count too: 12 comes out as 12.0, the absent
    // "unlimited" becomes false, and "balance" is dropped.
    EXPECT_EQ(first.json, R"({"primary":{"usedPercent":12.0,"windowMinutes":0,"resetsAt":1700000100},)"
                          R"("secondary":{"usedPercent":40.5,"windowMinutes":10080,"resetsAt":1700500000},)"
                          R"("credits":{"hasCredits":true,"unlimited":false},"planType":"pro"})");
    ASSERT_EQ(server->request_count(), 1u);
    {
        // The request list is shared with the scripted server, so it is read under its mutex; the
        // braces let go of the lock before the checks that follow.
        std::lock_guard lock(server->mutex);
        EXPECT_EQ(server->requests[0].first, "account/rateLimits/read");
    }
    EXPECT_EQ(server->leases_held.load(), 0);
    // The weekly window is recorded; a window of 0 minutes is not a reading.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return samples() == 1; }));
    // Read after the wait above, because the sample may be written later than the answer is given.
    auto row = pool_->query_one("SELECT agent, account_key, window_kind FROM agent_usage_samples");
    EXPECT_EQ(row->text("account_key").value(), "p-1");
    EXPECT_EQ(row->text("window_kind").value(), "weekly");

    // Changing the reply (or the profile) does not reach a fresh cache.
    server->answer = nlohmann::json::parse(R"({"rateLimits":{"planType":"plus"}})");
    auth->set(std::optional<std::string>("p-2"));
    // 59 seconds after the first reading the cached answer still stands, so the request count
    // stays at 1.
    clock->advance(std::chrono::seconds(59));
    auto cached = call();
    EXPECT_EQ(cached.json, first.json);
    EXPECT_EQ(server->request_count(), 1u);

    // One more second makes 60 in all, and that is enough for the cache to be passed over.
    clock->advance(std::chrono::seconds(1));
    auto fresh = call();
    ASSERT_TRUE(fresh.ok) << fresh.json;
    // Nothing is merged from the earlier reply: the windows and credits it had are gone, and they
    // are left out, not written as null.
    EXPECT_EQ(fresh.json, R"({"planType":"plus"})");
    EXPECT_EQ(server->request_count(), 2u);
}

TEST_F(CodexUsageLimitsCommandTest, AReplyWithoutCodexLimitsFailsAndStoresNothing) {
    // The reply is well formed and has limits, but under the id "other", which is not taken for
    // Codex's own.
    server->answer = nlohmann::json::parse(R"({"rateLimitsByLimitId":{"other":{"planType":"pro"}}})");
    auto refused = call();
    EXPECT_FALSE(refused.ok);
    // Parsed before comparing, so key order does not matter here, but "details" must be there as
    // null.
    EXPECT_EQ(nlohmann::json::parse(refused.json),
              (nlohmann::json{{"code", "EXTERNAL_SERVICE_ERROR"},
                              {"message", "External service error: codex app-server account/rateLimits/read "
                                          "returned no Codex limits"},
                              {"details", nullptr}}));
    // A refused reply must not be cached, or the next call would be answered without a lease and
    // its error would not show.
    EXPECT_EQ(codex::usage_limits::cached_codex_usage_limits(), std::nullopt);
    EXPECT_EQ(samples(), 0);

    // The next call reads again; a lease failure is the answer as it is.
    server->lease_error = AppError::validation_error("Select a Codex profile before using Codex.");
    auto no_profile = call();
    EXPECT_FALSE(no_profile.ok);
    EXPECT_EQ(nlohmann::json::parse(no_profile.json)["message"],
              "Validation error: Select a Codex profile before using Codex.");
    // The one request is from the first call; the second failed at the lease, before anything was
    // sent.
    EXPECT_EQ(server->request_count(), 1u);
}

} // namespace
} // namespace tovalo::agents::codex::commands::usage_limits
