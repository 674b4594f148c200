// "agent_usage_history_command" as the page calls it: through the program's
// dispatcher, from the main window, with a real database.
#include "usage_history/commands.hpp"

#include "app/program.hpp"
#include "support/db_test.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/sql/sql.hpp"
#include "support/fake_shell.hpp"
#include "support/scripted_agents.hpp"
#include "usage_history/codex_tokens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::usage_history {
namespace {

using platform::shell::IpcJsonBody;
using tovalo::testing::FakeShell;

// Runs the command through the program's own dispatcher instead of calling the operation. The
// database pool is deliberately left out of the shell, so a test that needs it manages it first.
class UsageHistoryCommandTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The token cache outlives a test, and a reading left under "p-1" would answer in place of
        // the scripted app-server.
        codex_tokens::reset_cache_for_tests();
        shell = FakeShell::create(dir_.path());
        shell->add_window("main");
        shell->add_window("session-1");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
    }
    void TearDown() override { codex_tokens::reset_cache_for_tests(); }

    // The arguments are sent as raw JSON text, so a test can send wrong ones too. If no answer
    // comes, the failure is recorded and the test continues with an empty answer.
    platform::shell::IpcAnswer call(std::string args, std::string label = "main") {
        auto answer = shell->call(label, "agent_usage_history_command", IpcJsonBody{std::move(args)});
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }

    std::shared_ptr<FakeShell> shell;
};

TEST_F(UsageHistoryCommandTest, BeforeTheDatabaseIsOpenTheCommandFails) {
    auto answer = call(R"({"agent":"claude"})");
    EXPECT_FALSE(answer.ok);
    // An error of the command itself reaches the page as an object with code, message and details.
    // Refused arguments and refused windows, tested below, come as a plain JSON string.
    EXPECT_EQ(nlohmann::json::parse(answer.json),
              (nlohmann::json{{"code", "DATABASE_ERROR"},
                              {"message", "Database error: The desktop database is not ready."},
                              {"details", nullptr}}));
}

TEST_F(UsageHistoryCommandTest, AnswersTheHistoryWithItsKeysInOrder) {
    shell->manage<platform::sql::Pool>(pool_);
    auto server = std::make_shared<tovalo::testing::ScriptedAppServerState>();
    server->answer = nlohmann::json::parse(R"({"summary":{"lifetimeTokens":7}})");
    shell->manage<agents::codex::app_server::registry::CodexAppServerRegistry>(
        std::make_shared<tovalo::testing::ScriptedAppServerRegistry>(server));
    // An empty optional means that no profile is active, which is not an error.
    auto auth = std::make_shared<tovalo::testing::ScriptedCodexAuth>(std::optional<std::string>());
    shell->manage<agents::codex::auth::CodexAuthService>(auth);
    // The row belongs to a profile that is never active here. It still sets recordingSince, which
    // looks at all the agent's rows, but it stays out of weeklySamples.
    exec("INSERT INTO agent_usage_samples (agent, account_key, window_kind, used_percent, resets_at, sampled_at) "
         "VALUES ('codex', 'earlier-profile', 'weekly', 12.5, NULL, 1000)");

    auto none = call(R"({"agent":"codex"})");
    EXPECT_TRUE(none.ok) << none.json;
    // Compared as text because the order of the keys is part of the check; parsing into
    // nlohmann::json would sort the keys and hide a change.
    EXPECT_EQ(none.json,
              R"({"agent":"codex","recordingSince":1000,"weeklySamples":[],"dailyTokens":null,"tokenSummary":null})");

    auth->set(std::optional<std::string>("p-1"));
    auto read = call(R"({"agent":"codex"})");
    EXPECT_TRUE(read.ok) << read.json;
    // The scripted answer has only lifetimeTokens, so the other counts are filled with 0. It has
    // no buckets at all, so dailyTokens stays null.
    EXPECT_EQ(read.json, R"({"agent":"codex","recordingSince":1000,"weeklySamples":[],"dailyTokens":null,)"
                         R"("tokenSummary":{"lifetimeTokens":7,"peakDailyTokens":0,"currentStreakDays":0,"longestStreakDays":0}})");
    // Two calls but one request: without a profile the first call did not ask the app-server.
    EXPECT_EQ(server->request_count(), 1u);
}

// No pool is managed in this test. A message about `agent`, and not about the database, shows that
// the arguments are checked first. Names must match exactly, so "Codex" is refused like an unknown
// agent.
TEST_F(UsageHistoryCommandTest, AnInvalidAgentIsRefusedBeforeAnyWork) {
    struct Case {
        const char* args;
        const char* message_start;
    } cases[] = {
        {R"({})", "invalid args `agent` for command `agent_usage_history_command`: missing field `agent`"},
        {R"({"agent":"gemini"})", "invalid args `agent` for command `agent_usage_history_command`: unknown variant `gemini`"},
        {R"({"agent":"Codex"})", "invalid args `agent` for command `agent_usage_history_command`: unknown variant `Codex`"},
        {R"({"agent":null})", "invalid args `agent` for command `agent_usage_history_command`: invalid type"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        const auto message = nlohmann::json::parse(answer.json);
        // Fatal, since get<std::string>() on the next line would throw for any other JSON type.
        ASSERT_TRUE(message.is_string()) << answer.json;
        EXPECT_TRUE(message.get<std::string>().starts_with(c.message_start)) << message;
    }
}

TEST_F(UsageHistoryCommandTest, OnlyTheMainWindowMayAsk) {
    // The window exists, as SetUp added it, so it is refused for its label. The arguments are
    // valid and the database is not open, so the window is also checked before the database is
    // needed.
    auto answer = call(R"({"agent":"claude"})", "session-1");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              nlohmann::json(ipc::window_not_allowed_message("agent_usage_history_command", "session-1")).dump());
}

} // namespace
} // namespace tovalo::usage_history
