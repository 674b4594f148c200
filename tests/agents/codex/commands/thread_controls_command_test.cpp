// "codex_update_thread_settings_command" as the page calls it: through the
// program's dispatcher, with the running turn scripted and the settings sent
// to the scripted fake app-server.
#include "agents/codex/commands/thread_controls.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"

#include <map>

namespace tovalo::agents::codex::commands {
namespace {

using app_server::testing_support::json;
using app_server::testing_support::rule;
using auth::owned_runtime::AppOwnedCodexRuntime;
using platform::async::Task;
using turns::lifecycle::active_turns::ActiveCodexAppServerTurn;

// Answers from a plain map and notes each id it is asked for. The id is noted before the search,
// so misses are recorded too and an empty list proves that no lookup took place.
class ScriptedTurns final : public turns::lifecycle::active_turns::ActiveCodexTurnRegistry {
public:
    std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id) override {
        std::lock_guard lock(mutex);
        asked.emplace_back(session_id);
        auto found = turns.find(std::string(session_id));
        if (found == turns.end()) return std::nullopt;
        return found->second;
    }
    std::mutex mutex;
    std::map<std::string, ActiveCodexAppServerTurn> turns;
    std::vector<std::string> asked;
};

// Hands out the one client the test started and keeps a list of the runtimes it was asked for. The
// global lease always fails, so a command that took that route could not pass for one using the
// turn's own runtime.
class ScriptedServers final : public app_server::registry::CodexAppServerRegistry {
public:
    Task<Result<app_server::registry::LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("not part of this script"));
    }
    Task<Result<app_server::registry::LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        AppOwnedCodexRuntime runtime) override {
        // Recorded ahead of the failure check, so a refused lease is still listed. The fixture's
        // turn gives "storage/execution".
        leased.push_back(runtime.storage_profile_id + "/" + runtime.execution_profile_id);
        // Stays in force for every lease until the test resets it.
        if (failure) co_return Err(*failure);
        app_server::registry::LeasedCodexAppServer server;
        // The client is null until start_server() has run, so a test expecting settings to be
        // delivered must call that first.
        server.client = client;
        co_return server;
    }
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::vector<std::string> leased;
    std::optional<AppError> failure;
};

// Joins the real dispatcher to the two scripted registries. A call finds the turn in one, leases a
// server for that turn's runtime from the other, and the fake server's records show what arrived.
class ThreadSettingsCommandTest : public app_server::testing_support::FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        shell = tovalo::testing::FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        // The interface is named explicitly so that the object is registered under the base type
        // and not under ScriptedServers.
        shell->manage<app_server::registry::CodexAppServerRegistry>(servers);
        // Installing returns the registry that was there before. It is kept so TearDown can put it
        // back and later tests do not see these turns.
        previous = turns::lifecycle::active_turns::install_active_codex_turn_registry(turns);
        ActiveCodexAppServerTurn turn;
        turn.run_id = "run-1";
        turn.thread_id = "thread-1";
        turn.turn_id = "turn-1";
        turn.runtime.storage_profile_id = "storage";
        turn.runtime.execution_profile_id = "execution";
        // Only "s1" has a running turn; any other id is a miss in the map.
        turns->turns["s1"] = turn;
    }
    void TearDown() override {
        turns::lifecycle::active_turns::install_active_codex_turn_registry(previous);
        FakeClientTest::TearDown();
    }
    // By default the server accepts an update with an empty object. Rules are passed in when a
    // test wants a refusal.
    void start_server(json rules = json::array({rule("thread/settings/update", json::array({{{"reply", json::object()}}}))})) {
        scenario(std::move(rules));
        servers->client = start_client();
        ASSERT_TRUE(servers->client);
    }
    platform::shell::IpcAnswer call(json args) {
        auto answer = shell->call("main", "codex_update_thread_settings_command", platform::shell::IpcJsonBody{args.dump()});
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // Picks the params of the settings updates out of everything the fake server recorded, in
    // order of arrival, so tests compare what was really sent and not only the answer.
    std::vector<json> updates() {
        std::vector<json> out;
        for (const json& r : records()) {
            // The kind is tested first because operator[] on a const json needs the key to be
            // present, and "message" is read only for received records.
            if (r["kind"] == "received" && r["message"].value("method", "") == "thread/settings/update") {
                out.push_back(r["message"]["params"]);
            }
        }
        return out;
    }
    // The expectation does not stop the test, so the text is parsed even when the call
    // unexpectedly succeeded.
    static json error_of(const platform::shell::IpcAnswer& answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell;
    std::shared_ptr<ScriptedTurns> turns = std::make_shared<ScriptedTurns>();
    std::shared_ptr<ScriptedServers> servers = std::make_shared<ScriptedServers>();
    std::shared_ptr<turns::lifecycle::active_turns::ActiveCodexTurnRegistry> previous;
};

TEST_F(ThreadSettingsCommandTest, TheSettingsGoToTheThreadOfTheRunningTurnThroughItsRuntimesServer) {
    start_server();
    // The model is trimmed on its way through: "  gpt-5 \n" arrives as "gpt-5".
    auto pair = call({{"appSessionId", "s1"}, {"model", "  gpt-5 \n"}, {"reasoningEffort", "high"}});
    ASSERT_TRUE(pair.ok) << pair.json;
    EXPECT_EQ(pair.json, "true");
    // A null model and a blank effort both count as absent, so neither half of the pair is given
    // and the access mode may go alone.
    auto mode = call({{"appSessionId", "s1"}, {"accessMode", "full-auto"}, {"model", nullptr}, {"reasoningEffort", " "}});
    ASSERT_TRUE(mode.ok) << mode.json;
    EXPECT_EQ(mode.json, "true");
    // Each call takes its own lease, hence two equal entries.
    EXPECT_EQ(servers->leased, (std::vector<std::string>{"storage/execution", "storage/execution"}));

    const auto sent = updates();
    ASSERT_EQ(sent.size(), 2u);
    // Equality is on the whole object, so this also shows that no access keys are sent when no
    // mode was given. The effort travels under the shorter key.
    EXPECT_EQ(sent[0], (json{{"threadId", "thread-1"}, {"model", "gpt-5"}, {"effort", "high"}}));
    // One access mode becomes two settings: "full-auto" turns into a permissions value and an
    // approval policy, with no model or effort beside them.
    EXPECT_EQ(sent[1], (json{{"threadId", "thread-1"}, {"permissions", ":workspace"}, {"approvalPolicy", "on-request"}}));
}

TEST_F(ThreadSettingsCommandTest, InvalidRequestsFailBeforeAnyLookup) {
    struct Case {
        json args;
        std::string message;
    };
    const std::string together = "Invalid argument: Model and reasoning effort must be updated together.";
    const std::string nothing = "Invalid argument: Provide a model/reasoning pair, an access mode, or both.";
    // A valid access mode does not excuse half a pair. Modes are case-sensitive, and an empty mode
    // is invalid where an empty model merely counts as absent; a null mode is absent as well.
    const std::vector<Case> cases = {
        {{{"model", "gpt-5"}, {"reasoningEffort", "  "}}, together},
        {{{"reasoningEffort", "high"}}, together},
        {{{"model", "gpt-5"}, {"accessMode", "read-only"}}, together},
        {{{"accessMode", "Full-auto"}},
         "Invalid argument: Invalid access mode 'Full-auto'. Expected unrestricted, full-access, full-auto, or read-only"},
        {{{"accessMode", ""}},
         "Invalid argument: Invalid access mode ''. Expected unrestricted, full-access, full-auto, or read-only"},
        {json::object(), nothing},
        {{{"model", " "}, {"reasoningEffort", ""}, {"accessMode", nullptr}}, nothing},
    };
    for (const auto& c : cases) {
        // Both sessions must give the same error. Were the turn looked up first, "no-turn" would
        // be answered with false instead.
        for (const char* session : {"s1", "no-turn"}) {
            json args = c.args;
            args["appSessionId"] = session;
            auto error = error_of(call(args));
            EXPECT_EQ(error.value("code", ""), "INVALID_ARGUMENT_ERROR") << args.dump();
            EXPECT_EQ(error.value("message", ""), c.message) << args.dump();
        }
    }
    // Holds over all fourteen calls, seven cases for two sessions each.
    EXPECT_TRUE(turns->asked.empty());
    EXPECT_TRUE(servers->leased.empty());
}

TEST_F(ThreadSettingsCommandTest, WithoutARunningTurnNothingIsSentAndFailuresAreAnsweredAsErrors) {
    start_server(json::array({rule("thread/settings/update",
                                   json::array({{{"error", {{"code", -32600}, {"message", "unknown model"}}}}}))}));
    // The id is looked up exactly as given.
    auto none = call({{"appSessionId", " s1"}, {"accessMode", "read-only"}});
    // The leading space makes " s1" miss the map. Having no turn is a successful answer of false,
    // not an error, and no server is leased for it.
    ASSERT_TRUE(none.ok) << none.json;
    EXPECT_EQ(none.json, "false");
    EXPECT_TRUE(servers->leased.empty());

    servers->failure = AppError::external_service_error("no server");
    auto unleased = error_of(call({{"appSessionId", "s1"}, {"accessMode", "read-only"}}));
    EXPECT_EQ(unleased.value("message", ""), "External service error: no server");
    // Cleared so that the next call gets past the lease and meets the server's own refusal.
    servers->failure.reset();

    auto refused = error_of(call({{"appSessionId", "s1"}, {"model", "m"}, {"reasoningEffort", "e"}}));
    // Only part of the message is checked: the server's text must survive in whatever wording
    // surrounds it.
    EXPECT_NE(refused.value("message", "").find("unknown model"), std::string::npos) << refused.dump();
    // Of the three calls so far only the last reached the server; the first had no turn and the
    // second no lease.
    EXPECT_EQ(updates().size(), 1u);

    // Arguments of the wrong type are refused by the dispatcher.
    auto wrong = call({{"appSessionId", "s1"}, {"model", 5}});
    EXPECT_FALSE(wrong.ok);
    // The session id is required, even with a complete pair.
    auto missing = call({{"model", "m"}, {"reasoningEffort", "e"}});
    EXPECT_FALSE(missing.ok);
}

} // namespace
} // namespace tovalo::agents::codex::commands
