// One call of each agent over its real transport, through the program's
// dispatcher: the scripted Codex app-server sends "item/tool/call", the
// scripted Claude host a "toolCall" event, and a browser call reaches the
// scripted extension over the bridge socket.
#include "agents/claude/run/app_tools.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "agents/codex/app_server/app_tools.hpp"
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "chat/send/request.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "services/agent_tools/runtime/runtime_fixture.hpp"
#include "services/agent_tools/text_to_speech/synthesis.hpp"
#include "services/browser/bridge_app_env.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/scoped_env.hpp"

namespace tovalo::services::agent_tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::reply_text;

// --- Codex -------------------------------------------------------------------------------------------------

class CodexToolCallRoundTrip : public agents::codex::app_server::testing_support::FakeClientTest {
protected:
    // Builds by hand what a call needs: a database with the program's schema, the repositories
    // registered on the application handle, and the real dispatcher as the runtime.
    void SetUp() override {
        FakeClientTest::SetUp();
        const auto file = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(file));
        pool = MUST(platform::sql::Pool::connect(file, platform::sql::app_pool_options()));
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool, db_utils::migration_system::kConsolidatedSchema));
        settings = std::make_shared<db_utils::SettingsRepository>(pool);
        // The registered type is the key under which a handler finds its state through the handle,
        // so each object is managed under its exact type.
        app->manage<platform::sql::Pool>(pool);
        app->manage<db_utils::SettingsRepository>(settings);
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool));
        // The first offer wins and later ones don't replace its handle, so one left by an earlier
        // test would keep this test's application from being used.
        reset_app_handle_for_tests();
        previous = set_app_tool_runtime(std::make_shared<DesktopAppToolRuntime>());
    }
    // The runtime and the remembered handle outlive the fixture, so both are put back for the next
    // test. This happens after the base class's own teardown.
    void TearDown() override {
        FakeClientTest::TearDown();
        set_app_tool_runtime(previous);
        reset_app_handle_for_tests();
    }
    void exec(std::string_view sql, const platform::sql::Params& params = {}) {
        auto done = pool->execute(sql, params);
        // ASSERT_TRUE in a helper returns from the helper only: the failure is recorded, but the
        // calling test goes on to its next line.
        ASSERT_TRUE(done) << done.error().to_string();
    }

    std::shared_ptr<platform::sql::Pool> pool;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    // Built from dir_, which belongs to the base class and so exists before this member is
    // initialized.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "app");
    std::shared_ptr<AppToolRuntime> previous;
};

TEST_F(CodexToolCallRoundTrip, ACallOfTheTovaloNamespaceIsAnsweredThroughTheThreadsSession) {
    exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
         "updated_at) VALUES ('s-1', 'Main', '/p', '/p', 'h', 1, 2)");
    exec("INSERT INTO codex_profiles (profile_id, status) VALUES ('default', 'authenticated')");
    // This row ties thread-1 to session s-1. The call below carries only the thread, so the answer
    // depends on this link.
    exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s-1', 's-1', 'default', 'thread-1', 'available')");
    // The thread was offered the tools first: that remembers the handle.
    (void)on_caller(agents::codex::app_server::app_tools::agent_app_capability_injection(app, settings));

    // The arguments name no session, so the tool has to find it through the thread. The padded "
    // thread-1 " also shows that the id is trimmed on the way in.
    const json params = {{"namespace", "tovalo"},
                         {"tool", "maintain_sessions"},
                         {"threadId", " thread-1 "},
                         {"turnId", "turn-1"},
                         {"callId", "call-1"},
                         {"arguments", {{"action", "resolveSession"}}}};
    // The tool is a number, not a name. Such a call must still get an answer, the same one an
    // unknown name gets, so that the server isn't left waiting.
    const json unknown = {{"namespace", "tovalo"}, {"tool", 5}, {"threadId", "thread-1"}};
    // On the request "calls" the scripted server sends its two tool calls before it replies. The
    // ids 41 and 42 let each answer be picked out by itself, in whatever order they are written.
    scenario(json::array({agents::codex::app_server::testing_support::rule(
        "calls", {{{"request", "item/tool/call"}, {"id", 41}, {"params", params}},
                  {{"request", "item/tool/call"}, {"id", 42}, {"params", unknown}},
                  {{"reply", json::object()}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    // This only shows that "calls" itself was answered; the replies to the tool calls are read one
    // by one below.
    ASSERT_TRUE(on_actor_runtime(client->request("calls", json::object())));

    auto reply = fake_read_reply_to(41);
    ASSERT_TRUE(reply);
    // A reference into *reply, so reply has to stay alive as long as result is used.
    const json& result = (*reply)["result"];
    EXPECT_EQ(result["success"], true) << reply->dump();
    // The values come from the inserted rows, such as name Main, hash h and updatedAt 2, which
    // proves that the call went through to the database.
    EXPECT_EQ(result["contentItems"][0]["text"],
              "Resolved Tovalo session\nappSessionId: s-1\nbaseSessionId: s-1\nsession: found\n  id: s-1\n  name: Main\n"
              "  agent: codex\n  projectDirectory: /p\n  projectHash: h\n  updatedAt: 2\ndirectLink: found\n"
              "  codexThreadId: thread-1\nbaseLink: none");
    auto unsupported = fake_read_reply_to(42);
    ASSERT_TRUE(unsupported);
    EXPECT_EQ((*unsupported)["result"]["contentItems"][0]["text"], "Unsupported Tovalo app tool.");
    EXPECT_EQ((*unsupported)["result"]["success"], false);
}

TEST_F(CodexToolCallRoundTrip, ASpeechCallWritesItsWavFromTheScriptedGeminiApi) {
    exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
         "updated_at) VALUES ('s-1', 'Main', '/p', '/p', 'h', 1, 2)");
    exec("INSERT INTO codex_profiles (profile_id, status) VALUES ('default', 'authenticated')");
    exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s-1', 's-1', 'default', 'thread-1', 'available')");
    auto secrets = std::make_shared<tovalo::testing::FakeSecretStore>();
    // The key must be stored before the offer, since the offer includes the speech tool only when
    // it finds one. It equals the script's api_key below.
    secrets->put(secure_storage::kService, kGeminiKeyAccount, "gemini-key");
    app->manage<platform::keyring::SecretStore>(secrets);
    platform::shell::reset_global_app_handle_for_tests();
    // This global handle is separate from the one the offer remembers, so it has to be set and
    // cleared on its own.
    platform::shell::set_global_app_handle(app);
    tovalo::testing::FakeGeminiApi::Script script;
    script.api_key = "gemini-key";
    // Four bytes of audio, which decide the file size expected at the end of the test.
    script.generate_content = {tovalo::testing::FakeGeminiApi::speech_reply("\x10\x20\x30\x40")};
    tovalo::testing::FakeGeminiApi gemini(std::move(script));
    // Sends speech requests to the scripted server while it is in scope. It is declared after
    // gemini, so it is destroyed first and the origin never points at a server that is gone.
    const text_to_speech::synthesis::ScopedSpeechGeminiOriginForTests origin(gemini.origin());
    // Does two jobs: it remembers the handle for the later call, and its result shows that the
    // stored key brought the speech tool into the offer.
    const auto offered = on_caller(agents::codex::app_server::app_tools::agent_app_capability_injection(app, settings));
    EXPECT_NE(json(offered.dynamic_tools).dump().find("synthesize_speech"), std::string::npos);

    const json params = {{"namespace", "tovalo"},
                         {"tool", "synthesize_speech"},
                         {"threadId", "thread-1"},
                         {"turnId", "turn-1"},
                         {"callId", "call-1"},
                         {"arguments", {{"text", "Ship it."}, {"title", "Launch Note"}, {"voice", "Sulafat"}}}};
    scenario(json::array({agents::codex::app_server::testing_support::rule(
        "calls", {{{"request", "item/tool/call"}, {"id", 51}, {"params", params}}, {{"reply", json::object()}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(on_actor_runtime(client->request("calls", json::object())));
    auto reply = fake_read_reply_to(51);
    // Cleared before the assertions that follow, because a failed one returns at once and would
    // leave the handle set for the next test.
    platform::shell::reset_global_app_handle_for_tests();
    ASSERT_TRUE(reply);
    const json& result = (*reply)["result"];
    ASSERT_EQ(result["success"], true) << reply->dump();
    const std::string text = result["contentItems"][0]["text"].get<std::string>();
    const std::string folder = (app->directories().cache / "agent-speech").string();
    // The title "Launch Note" becomes "launch-note-" in the file name. What comes after it isn't
    // fixed, so the start and the end of the text are checked apart.
    EXPECT_TRUE(text.starts_with("Speech synthesized.\nTitle: Launch Note\nPath: " + folder + "/launch-note-")) << text;
    // 48 bytes are the 44 of a plain WAV header plus the 4 of scripted audio.
    EXPECT_TRUE(text.ends_with(".wav\nVoice: Sulafat\nModel: gemini-3.1-flash-tts-preview\nChunks: 1\nSize: 48 bytes"))
        << text;
    // One chunk means one request; a second would show a retry or a text split in two.
    EXPECT_EQ(gemini.requests().size(), 1u);
}

// --- Claude ------------------------------------------------------------------------------------------------

class ClaudeToolCallRoundTrip : public testing_support::AppToolsTest {
protected:
    // The host goes first, because shutting it down needs run() and the runtime, which the base
    // class provides. It is null when the test stopped before the spawn succeeded.
    void TearDown() override {
        if (host) (void)run(host->shutdown());
        AppToolsTest::TearDown();
    }
    // Short limits let a stuck host fail the test instead of hanging it. The runtime is a plain
    // pointer that the host doesn't own, so the host must be shut down while rt is still alive.
    agents::claude::runtime::process::ClaudeHostOptions options() {
        agents::claude::runtime::process::ClaudeHostOptions o;
        o.request_limit = 10s;
        o.close_limit = 1s;
        o.exit_limit = 2s;
        o.runtime = rt.get();
        return o;
    }

    // Set up in the resource directory of the test's application, the same application that
    // ClaudePaths::resolve is given later. app and dir_ come from the base class and so exist by
    // then.
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    // Keeps a CLAUDE_CONFIG_DIR set on the machine from steering the test; the change ends with
    // the fixture.
    tovalo::testing::ScopedEnv no_config{"CLAUDE_CONFIG_DIR", nullptr};
    std::shared_ptr<agents::claude::runtime::process::ClaudeHost> host;
};

TEST_F(ClaudeToolCallRoundTrip, AToolCallEventIsAnsweredWithAToolResultRequest) {
    insert_session("s-1");
    offer();
    // The scripted host accepts a "toolResult" request with true, so delivering the answer
    // succeeds and completed() can report success.
    fake.host_scenario(
        {{"rules", json::array({{{"match", {{"method", "toolResult"}}}, {"actions", json::array({{{"answer", {{"result", true}}}}})}}})}});
    auto paths = agents::claude::runtime::paths::ClaudePaths::resolve(*app);
    ASSERT_TRUE(paths);
    auto spawned = run(agents::claude::runtime::process::ClaudeHost::spawn(
        *paths, agents::claude::runtime::accounts::ClaudeHome::default_home(), options()));
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    host = spawned->host;

    // The event doesn't say which session it came from; the dispatcher learns that from this
    // request, which makes s-1 the caller.
    chat::send::ChatSendRequest request;
    request.session_id = "s-1";
    request.run_id = "run-1";
    request.app = app;
    request.settings = settings;
    agents::claude::run::app_tools::AppToolCalls tools{rt.get()};
    const std::string request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The target is an alias of the caller, "s-1::skills-agent". It has to be reduced to s-1 for
    // the self-delete check to catch it; compared as plain strings the two would differ.
    const json event = {{"event", "toolCall"},
                        {"requestId", request_id},
                        {"toolUseId", "toolu_1"},
                        {"tool", "manage_sessions"},
                        {"arguments", {{"action", "delete"}, {"targetSessionId", "s-1::skills-agent"}}}};
    ASSERT_TRUE(tools.start(request, std::string("/p"), host, std::make_shared<agents::claude::run::app_tools::CallThreads>(),
                            event));
    // start() only sets the call going, so the host's requests are read after completed() has
    // collected it.
    auto collected = run(tools.completed());
    ASSERT_TRUE(collected) << collected.error().to_string();
    const auto results = fake.host_requests("toolResult");
    ASSERT_EQ(results.size(), 1u);
    // The request id is what ties the answer to its event, so it must come back unchanged.
    EXPECT_EQ(results[0]["requestId"], request_id);
    // The refusal travels as a normal result with success false. Its body has the same form as a
    // Codex reply's result, but it is sent in a request of our own instead of a reply with an id.
    EXPECT_EQ(results[0]["result"],
              (json{{"contentItems",
                     {{{"text", "Invalid argument: The calling session cannot delete itself."}, {"type", "inputText"}}}},
                    {"success", false}}));
}

// --- the browser tool ----------------------------------------------------------------------------------------

class BrowserToolRoundTrip : public tovalo::testing::BridgeAppEnvTest {
protected:
    // The base class sets up the bridge's application; this adds only the real dispatcher and
    // keeps the runtime it replaced.
    void SetUp() override {
        BridgeAppEnvTest::SetUp();
        previous = set_app_tool_runtime(std::make_shared<DesktopAppToolRuntime>());
    }
    void TearDown() override {
        set_app_tool_runtime(previous);
        BridgeAppEnvTest::TearDown();
    }
    std::shared_ptr<AppToolRuntime> previous;
};

TEST_F(BrowserToolRoundTrip, ABrowserCallReachesTheExtensionThroughTheDispatcher) {
    switch_setting("true");
    // The bridge must be running before the extension starts, since the extension connects to its
    // socket.
    ASSERT_TRUE(run(browser::lifecycle::sync_browser_bridge_runtime(app_, true)));
    // The scripted extension answers "inspect" with a failure, so the text "No tab." in the reply
    // can only have come from across the bridge.
    const json script = {{"inspect", {{"success", false}, {"command", "inspect"}, {"error", "No tab."}}}};
    auto client = extension({"--script", script.dump()});
    const auto routing = testing_support::claude_routing("session-1", "run-1", (root() / "project").string());
    auto reply = run(handle_tool_call(json(9), "use_user_browser", {{"action", "inspect"}}, routing));
    // The call as such succeeded: a command that the extension refuses is a reply with success
    // false, not an error of handle_tool_call.
    ASSERT_TRUE(reply) << reply.error().to_string();
    // Waiting for the extension to exit also makes its output complete before it is searched
    // below.
    ASSERT_EQ(client.wait(5s), 0) << client.output();
    // The id given to handle_tool_call comes back unchanged, so the caller can match the reply to
    // its request.
    EXPECT_EQ((*reply)["id"], 9);
    EXPECT_EQ((*reply)["result"]["success"], false);
    EXPECT_NE(reply_text(*reply).find("No tab."), std::string::npos) << reply->dump();
    // The command the extension took carried the call's session and run.
    EXPECT_NE(client.output().find("\"sessionId\":\"session-1\""), std::string::npos) << client.output();
}

} // namespace
} // namespace tovalo::services::agent_tools
