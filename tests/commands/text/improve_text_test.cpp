// "improve_text_command" through the program's dispatcher, and `improve_text`
// called directly as the remote API does: a real database, the scripted Codex
// app-server leased through the program's registry, and the fake product
// server for the improvement template.
#include "commands/text/improve_text.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/fixed_runtime_auth.hpp"
#include "agents/reply_style/reply_style.hpp"
#include "commands/media/video_analysis/video_fixture.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "platform/sql/sql.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tovalo::commands::text {
namespace {

using namespace agents::codex::app_server::testing_support;
using agents::codex::auth::owned_runtime::AppOwnedCodexRuntime;
using tovalo::testing::default_prompt_json;
using tovalo::testing::default_prompt_path;
using tovalo::testing::FakeProductServer;

// The program's registry, whose start hands out the test's client.
class ImproveRegistry final : public agents::codex::app_server::registry::client_lifecycle::AppCodexAppServerRegistry {
public:
    // Ignores the runtime and the flag and starts nothing: a spawn hands out the one client held
    // here, which is null until start_with_reply sets it.
    platform::async::Task<Result<std::shared_ptr<agents::codex::app_server::CodexAppServerClient>>> spawn_app_server(
        AppOwnedCodexRuntime, bool) override {
        co_return client;
    }
    // Shared with whoever leases it, and set before the registry is handed to the shell, so that
    // the first lease finds a running client.
    std::shared_ptr<agents::codex::app_server::CodexAppServerClient> client;
};

// A script action that makes the fake app-server send a notification of its own accord, unlike a
// "reply" action, which answers a request.
json improve_notify(std::string method, json params) { return {{"notify", std::move(method)}, {"params", std::move(params)}}; }

// Builds its world in stages, so that a test can leave one out to prove it is not needed. SetUp
// gives the database, the session and the dispatching shell; start_with_reply adds the Codex side;
// select_server adds the product server. Calls then go through the shell as a page's would, while
// a ClockPusher moves the test clock under them.
class ImproveText : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        // The clock belongs to the whole process. With it in place a time-out passes when a test
        // moves the clock, not when real time goes by.
        platform::async::Runtime::set_global_clock_for_tests(global_clock_);
        const auto db = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(db));
        pool_ = *platform::sql::Pool::connect(db, platform::sql::app_pool_options());
        // The schema has to be in place before the row below can be inserted.
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        // The one session the tests know. Its name and directory come back in the filled template,
        // "Improve for Release notes in /p.", so a change here must be made there too.
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, "
                                   "project_hash, created_at, updated_at, chat_agent) "
                                   "VALUES ('s1', 'Release notes', '/p', '/p', 'h', 500, 1000, 'codex')"));
        shell_ = media::video_analysis::testing::dispatching_shell(dir_.path() / "shell", pool_);
    }
    void TearDown() override {
        // Takes the test clock away again; a later test in this process would otherwise run on a
        // clock that nobody moves.
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
        FakeClientTest::TearDown();
    }

    // Each turn answers `reply` (none: the turn never ends).
    void start_with_reply(std::optional<std::string> reply) {
        // The answer to turn/start only says that turn u1 is in progress. The text and the end of
        // the turn follow as notifications.
        json turn_actions = json::array({{{"reply", {{"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}}});
        // With no reply the script stops after "inProgress": neither text nor turn/completed
        // comes, and the caller has to run into its own limit.
        if (reply) {
            // The thread and turn ids must match those in the scripted replies, t1 and u1, as they
            // tie the text to the turn. The whole reply comes in a single delta.
            turn_actions.push_back(improve_notify(
                "item/agentMessage/delta", {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "m"}, {"delta", *reply}}));
            turn_actions.push_back(improve_notify("turn/completed",
                                                  {{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "completed"}}}}));
        }
        scenario(json::array({
            rule("thread/start", {{{"reply", {{"thread", {{"id", "t1"}}}}}}}),
            rule("turn/start", turn_actions),
            rule("turn/interrupt", {{{"reply", json::object()}}}),
            rule("thread/unload", {{{"reply", json::object()}}}),
        }));
        registry_->set_runtime_for_tests(*rt_);
        registry_->client = start_client();
        // A fatal failure leaves this helper alone; the test's body still goes on after it.
        ASSERT_TRUE(registry_->client);
        // The base type is named because the registry would otherwise be registered under
        // ImproveRegistry, the type of the pointer, and not under the one the program asks for.
        shell_->manage<agents::codex::app_server::registry::CodexAppServerRegistry>(registry_);
        shell_->manage<agents::codex::auth::CodexAuthService>(std::make_shared<agents::codex::auth::testing::FixedRuntimeAuth>(layout_.runtime));
    }
    void select_server() { media::video_analysis::testing::select_prompt_server(server_, shell_, slot_); }

    // The mode is raw JSON and not the enum, so that tests can send names and types the command
    // must refuse. The step is how far the pusher moves the clock at a time.
    platform::shell::IpcAnswer call(std::string session_id, std::string text, json mode,
                                    std::chrono::milliseconds step = 20ms) {
        // Lives as long as this function, so the clock keeps moving while the thread is blocked in
        // the call below.
        ClockPusher pusher(global_clock_, step);
        auto answer = shell_->call("main", "improve_text_command",
                                   platform::shell::IpcJsonBody{json{{"sessionId", std::move(session_id)},
                                                                     {"text", std::move(text)},
                                                                     {"mode", std::move(mode)}}
                                                                    .dump()},
                                   {}, 60000ms);
        EXPECT_TRUE(answer) << "no answer";
        // A missing answer has already failed the test above; the empty one lets the test go on
        // without reading an empty optional.
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // Reads both shapes of a failure: an object with a "message", such as a job or validation
    // error, and a bare JSON string. An object without a message gives an empty string.
    static std::string message_of(const platform::shell::IpcAnswer& answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        const auto parsed = json::parse(answer.json);
        return parsed.is_object() ? parsed.value("message", std::string()) : parsed.get<std::string>();
    }
    // The prompt text of every turn the app-server was asked for.
    std::vector<std::string> turn_prompts() {
        std::vector<std::string> out;
        // Reads the first input item alone. An item without "text" gives an empty string, which
        // then shows up in the comparison.
        for (const json& params : received_params("turn/start")) out.push_back(params["input"][0].value("text", ""));
        return out;
    }

    std::shared_ptr<platform::async::ManualClock> global_clock_ = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    // Kept by its concrete type, since start_with_reply has to set the client.
    std::shared_ptr<ImproveRegistry> registry_ = std::make_shared<ImproveRegistry>();
    std::shared_ptr<api_clients::ServerProxyClientSlot> slot_ = std::make_shared<api_clients::ServerProxyClientSlot>();
    FakeProductServer server_;
};

// Leaves out start_with_reply, so there is no scripted Codex client to fall back on: each refusal
// has to come from the checks ahead of it.
TEST_F(ImproveText, BlankValuesAndAnUnknownSessionFailBeforeAnyWork) {
    // Both values are blank and the session is the one reported, which fixes the order of the
    // checks.
    EXPECT_EQ(message_of(call(" ", " \n", "ste")), "Validation error: Session ID is required");
    EXPECT_EQ(message_of(call("s1", " \n ", "ste")), "Validation error: Text to improve is required");
    // The id is trimmed before the lookup: "  missing " is reported as "missing".
    EXPECT_EQ(message_of(call("  missing ", "text", "ste")), "Job error: Session missing not found");
    // Wrong name, wrong case, empty, null and number. The raw JSON is searched, so the check does
    // not depend on the shape of the error.
    for (const json& mode : {json("fix"), json("Ste"), json(""), json(nullptr), json(1)}) {
        const auto refused = call("s1", "text", mode);
        EXPECT_FALSE(refused.ok) << mode.dump();
        EXPECT_NE(refused.json.find("mode"), std::string::npos) << refused.json;
    }
    EXPECT_NE(call("s1", "text", "fix").json.find("expected `improve` or `ste`"), std::string::npos);
    EXPECT_TRUE(received_params("thread/start").empty());
}

// Sends one request in three ways, through the dispatcher, directly and with the object form of
// the mode, and compares what reached the app-server.
TEST_F(ImproveText, SteRewritesWithoutAnyServerAndTheDirectCallSendsTheSameTurn) {
    start_with_reply("  Rewritten text.\n");
    // The padding round the id and the text must be gone from the prompt expected below.
    const auto answer = call(" s1 ", "\n  Fix the bug now.  \n", "ste");
    ASSERT_TRUE(answer.ok) << answer.json;
    // The reply is trimmed as well, and the answer is a JSON string, hence the quotes inside the
    // literal.
    EXPECT_EQ(answer.json, "\"Rewritten text.\"");
    const std::string expected = agents::reply_style::ste_rewrite_instructions() +
                                 "\n\n<text_to_rewrite>\nFix the bug now.\n</text_to_rewrite>\n\n" +
                                 std::string(kClosingInstruction);
    ASSERT_EQ(turn_prompts(), std::vector<std::string>{expected});
    // select_server was not called, and the rewrite still worked: this mode's instructions come
    // from the program itself.
    EXPECT_TRUE(server_.requests().empty());

    // As the remote API calls it, with the object form of the mode's reader.
    {
        // The direct call does not go through call(), so it needs a pusher of its own. The block
        // ends it before the next call starts another.
        ClockPusher pusher(global_clock_, 20ms);
        auto direct = platform::async::block_on(
            platform::async::Runtime::global(), improve_text(shell_, "s1", "Fix the bug now.", TextImprovementMode::Ste), kBound);
        // Two layers: the outer one says that the task ended within kBound, the inner one that the
        // improvement succeeded.
        ASSERT_TRUE(direct && *direct);
        EXPECT_EQ(**direct, "Rewritten text.");
    }
    ASSERT_EQ(call("s1", "Fix the bug now.", json{{"ste", nullptr}}).json, "\"Rewritten text.\"");
    const auto threads = received_params("thread/start");
    const auto turns = received_params("turn/start");
    ASSERT_EQ(turns.size(), 3u);
    // Turn 0 is the measure for the other two. A field absent on both sides reads as null twice
    // and so counts as equal.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(turns[i]["input"], turns[0]["input"]);
        EXPECT_EQ(turns[i].value("model", json()), turns[0].value("model", json()));
        EXPECT_EQ(turns[i].value("effort", json()), turns[0].value("effort", json()));
        EXPECT_EQ(threads[i].value("model", json()), threads[0].value("model", json()));
    }
    EXPECT_EQ(threads[0].value("model", json()), "gpt-5.6-terra") << threads[0].dump();
    EXPECT_NE(turns[0].dump().find("\"medium\""), std::string::npos) << turns[0].dump();
}

TEST_F(ImproveText, ImproveWithoutASelectedRegionFailsBeforeAnyCodexWork) {
    start_with_reply("never asked");
    shell_->manage(slot_); // registered, but no server selected yet
    EXPECT_EQ(message_of(call("s1", "hello", "improve")),
              "Initialization error: API client not initialized. Please select a server region and log in.");
    // Codex was ready here, so the empty list shows that the missing server is noticed before a
    // thread is started.
    EXPECT_TRUE(received_params("thread/start").empty());
}

TEST_F(ImproveText, ImproveFillsTheServersTemplateAndAMissingOneLeavesItEmpty) {
    start_with_reply("Better.");
    select_server();
    // The steps are used in order: the first call gets the template, the second a 404.
    server_.script(default_prompt_path("text_improvement"),
                   {FakeProductServer::Step(200, default_prompt_json("text_improvement",
                                                                     "Improve for {{SESSION_NAME}} in {{PROJECT_DIRECTORY}}.")),
                    FakeProductServer::Step(404, "{}")});
    ASSERT_EQ(call("s1", " hello ", "improve").json, "\"Better.\"");
    ASSERT_EQ(call("s1", "hello", "improve").json, "\"Better.\"");
    const std::string task = "<task>\n<text_to_improve>\nhello\n</text_to_improve>\n</task>\n\n" +
                             std::string(kClosingInstruction);
    // The second prompt begins with the blank line that separates template and task: the 404
    // empties the template but leaves the separator, and the call still succeeds.
    EXPECT_EQ(turn_prompts(), (std::vector<std::string>{"Improve for Release notes in /p.\n\n" + task, "\n\n" + task}));
    // Two calls made two requests, so the first template was not kept for the second call.
    EXPECT_EQ(server_.requests(default_prompt_path("text_improvement")).size(), 2u);
}

// The turn itself completes normally. Its text is nothing but white space, which must become an
// error and not an empty improvement.
TEST_F(ImproveText, ABlankReplyIsAFailedImprovement) {
    start_with_reply(" \n ");
    const auto answer = call("s1", "hello", "ste");
    EXPECT_EQ(json::parse(answer.json)["code"], "JOB_ERROR");
    EXPECT_EQ(message_of(answer),
              "Job error: Text improvement failed: External service error: Codex app-server returned an empty text response");
}

TEST_F(ImproveText, ATurnPastTheOneShotLimitIsAFailedImprovement) {
    start_with_reply(std::nullopt);
    // The clock moves only once the turn has started, so that no shorter
    // limit (the channel reservation, the turn start) can pass first.
    auto answer = std::async(std::launch::async, [this] {
        // Not through call(), which would start moving the clock at once.
        return shell_->call("main", "improve_text_command",
                            platform::shell::IpcJsonBody{json{{"sessionId", "s1"}, {"text", "hello"}, {"mode", "ste"}}.dump()},
                            {}, 60000ms);
    });
    // Waits until the fake server has seen the request. Should this fail, the future's destructor
    // still waits for the call to end.
    ASSERT_TRUE(fake_read_method("turn/start"));
    // At 200 ms a step the 120 seconds take 600 steps, against 6000 at the usual 20 ms.
    ClockPusher pusher(global_clock_, 200ms);
    const auto ended = answer.get();
    ASSERT_TRUE(ended);
    EXPECT_EQ(message_of(*ended), "Job error: Text improvement failed: External service error: Codex app-server one-shot "
                                  "request timed out after 120 seconds");
    // Giving up on the turn must still release its thread on the app-server.
    EXPECT_TRUE(fake_read_method("thread/unload"));
}

} // namespace
} // namespace tovalo::commands::text
