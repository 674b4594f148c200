// The chat commands that the agent dispatch answers, as the page calls them
// through the program's dispatcher, for a Codex session (the program's
// app-server registry starting the scripted fake app-server) and a Claude
// session (the scripted fake host installed as the packaged Claude runtime),
// over one real database.
#include "agents/claude/history/latest.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/subagents/saved.hpp"
#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "app/program.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"

#include <fmt/format.h>

#include <deque>
#include <fstream>
#include <optional>
#include <thread>

namespace tovalo::chat::entrypoints::ipc_commands {
namespace {

using namespace agents::codex::history::testing_support;
namespace restart = agents::codex::history::timeline::protocol::restart_reconciliation;

constexpr std::string_view kNative = "5d0f8c1e-7a2b-4c3d-8e9f-0a1b2c3d4e5f";
constexpr std::string_view kOlder = "0b7e8e6c-3c3f-4d2a-9a53-8f0f7c2d1e10";

json reply_envelope(std::uint64_t n) {
    return {{"turnId", "__thread_history__"},
            {"createdAtMs", static_cast<std::int64_t>(n) * 1000},
            {"updatedAtOrdinal", n},
            {"item", {{"type", "agentMessage"}, {"id", fmt::format("a{}", n)}, {"text", "reply"}}}};
}
json replies(std::uint64_t count) {
    json out = json::array();
    for (std::uint64_t n = 1; n <= count; ++n) out.push_back(reply_envelope(n));
    return out;
}
json claude_message(const std::string& uuid) {
    return {{"type", "assistant"},
            {"uuid", uuid},
            {"timestamp", "2026-01-01T00:00:00Z"},
            {"message", {{"id", "msg-" + uuid}, {"model", "claude"}, {"content", json::array({{{"type", "text"}, {"text", uuid}}})}}}};
}
json answering(json match, json result) {
    return {{"match", std::move(match)}, {"actions", json::array({{{"answer", {{"result", std::move(result)}}}}})}};
}

// "s-codex" is linked to thread "t" in profile A's own folders, with its child
// agent "child"; "s-claude" is bound to a Claude conversation.
class AgentDispatchCommandsTest : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        agents::claude::history::latest::reset_for_tests();
        agents::claude::subagents::reset_saved_for_tests();
        agents::claude::run::RUNS().clear();
        shell_ = tovalo::testing::FakeShell::create(dir_.path() / "shell");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        wire(shell_);
        claude_.emplace(shell_->directories().resources, dir_.path() / "claude-fake");

        world_.link("s-codex", "s-codex", kProfileA, "t", CodexLinkWorld::file(home(kProfileA) / "sessions/t.jsonl"),
                    "available");
        world_.link("s-codex::agent-1", "s-codex", kProfileA, "child",
                    CodexLinkWorld::file(home(kProfileA) / "sessions/child.jsonl"), "available");
        serve(kProfileA,
              json::array({{{"method", "thread/goal/set"},
                            {"actions", {{{"error", {{"code", -32600}, {"message", "No Goal Exists for thread t"}}}}}}}}),
              {{"threads",
                {{"t", {{"historyMode", "paginated"}}}, {"child", {{"historyMode", "paginated"}, {"parentThreadId", "t"}}},
                 {"grandchild", {{"historyMode", "paginated"}, {"parentThreadId", "child"}}}}},
               {"thread_items", {{"t", {{"envelopes", replies(3)}}}, {"child", {{"envelopes", replies(2)}}}}},
               {"thread_list",
                json::array({{{"data", json::array({{{"id", "child"},
                                                     {"parentThreadId", "t"},
                                                     {"model", "gpt-5"},
                                                     {"reasoningEffort", "high"}}})},
                              {"nextCursor", nullptr}}})}});

        world_.add_session("s-claude");
        world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 's-claude'");
        world_.exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ('s-claude', $1)", {kNative});
        const auto transcript = dir_.path() / "transcripts" / "main.jsonl";
        std::filesystem::create_directories(transcript.parent_path());
        std::ofstream(transcript) << "{}\n";
        const json files = json::array({transcript.string()});
        claude_->host_scenario(
            {{"rules",
              json::array({
                  answering({{"method", "history"}, {"before", kOlder}},
                            {{"messages", json::array({claude_message("o1")})}, {"start", 0}, {"files", files}}),
                  answering({{"method", "history"}},
                            {{"messages", json::array({claude_message("m1"), claude_message("m2")})},
                             {"start", 1},
                             {"hasOlder", true},
                             {"before", kOlder},
                             {"files", files}}),
                  answering({{"method", "subagentHistory"}, {"before", kOlder}},
                            {{"messages", json::array({claude_message("so1")})}, {"start", 0}, {"files", files}}),
                  answering({{"method", "subagentHistory"}},
                            {{"messages", json::array({claude_message("s1")})},
                             {"start", 1},
                             {"hasOlder", true},
                             {"before", kOlder},
                             {"files", files}}),
                  answering({{"method", "subagents"}}, {{"ids", json::array()},
                                                       {"files", json::array()},
                                                       {"runIds", json::array()},
                                                       {"subagents", json::array()},
                                                       {"workflows", json::array()}}),
              })}});
    }
    void TearDown() override {
        EXPECT_TRUE(tovalo::testing::eventually(
            [] {
                return restart::restart_reconciliation_sizes_for_tests().repairing == 0 &&
                       restart::restart_overlay_repair_permits()->available() == restart::kRestartOverlayRepairPermitCount;
            },
            20000ms))
            << "a repair is still running";
        for (auto& turn : turns_) turn.guard.clear();
        turns_.clear();
        run_guards_.clear();
        agents::claude::run::RUNS().clear();
        agents::claude::history::latest::reset_for_tests();
        agents::claude::subagents::reset_saved_for_tests();
        CodexSessionAccessTest::TearDown();
    }

    std::pair<bool, json> call(const std::string& command, const json& args) {
        auto answer = shell_->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {}, 30s);
        EXPECT_TRUE(answer) << command << " was not answered";
        if (!answer) return {false, json()};
        return {answer->ok, json::parse(answer->json)};
    }
    static std::vector<std::string> row_ids(const json& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.value("id", ""));
        return out;
    }
    std::string begin_run(const std::string& session) {
        auto guard = chat::runs::registry::begin_chat_run_guard(session);
        EXPECT_TRUE(guard.has_value());
        if (!guard) return {};
        std::string id = guard->run_id();
        run_guards_.push_back(std::make_unique<chat::runs::registry::ChatRunGuard>(std::move(*guard)));
        return id;
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::optional<tovalo::testing::FakeClaudeRuntime> claude_;
    tovalo::testing::ScopedEnv no_config_{"CLAUDE_CONFIG_DIR", nullptr};
    std::vector<std::unique_ptr<chat::runs::registry::ChatRunGuard>> run_guards_;
    std::deque<agents::codex::turns::lifecycle::active_turns::RegisteredCodexAppServerTurn> turns_;
};

TEST_F(AgentDispatchCommandsTest, ACodexSessionsTimelineThreadsAndConversationAreAnswered) {
    auto [loaded, window] = call("chat_load_command", {{"appSessionId", "s-codex"}, {"pageSize", 2}, {"resetWindow", false}});
    ASSERT_TRUE(loaded) << window.dump();
    EXPECT_EQ(row_ids(window["timeline"]).size(), 2u) << window.dump();
    ASSERT_TRUE(window["oldestCursor"].is_string()) << window.dump();

    auto [paged, page] = call("chat_load_page_before_command", {{"appSessionId", "s-codex"},
                                                                {"pageSize", 2},
                                                                {"beforeCursor", window["oldestCursor"]},
                                                                {"expectedBoundaryToken", window["boundaryToken"]}});
    ASSERT_TRUE(paged) << page.dump();
    EXPECT_EQ(page["prependBlocks"].size(), 1u) << page.dump();

    auto [thread_loaded, thread] = call("chat_load_thread_command", {{"appSessionId", "s-codex"},
                                                                      {"threadId", " child "},
                                                                      {"pageSize", 1},
                                                                      {"resetWindow", true}});
    ASSERT_TRUE(thread_loaded) << thread.dump();
    EXPECT_EQ(thread["timeline"].size(), 1u) << thread.dump();
    auto [thread_paged, thread_page] = call("chat_load_thread_page_before_command",
                                            {{"appSessionId", "s-codex"},
                                             {"threadId", "child"},
                                             {"pageSize", 1},
                                             {"beforeCursor", thread["oldestCursor"]},
                                             {"expectedBoundaryToken", thread["boundaryToken"]}});
    ASSERT_TRUE(thread_paged) << thread_page.dump();
    EXPECT_EQ(thread_page["prependBlocks"].size(), 1u) << thread_page.dump();

    auto [listed, threads] = call("chat_list_agent_threads_command", {{"appSessionIds", {" s-codex "}}});
    ASSERT_TRUE(listed) << threads.dump();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0]["appSessionId"], "s-codex");
    ASSERT_EQ(threads[0]["threads"].size(), 1u) << threads.dump();
    EXPECT_EQ(threads[0]["threads"][0]["threadId"], "child");
    EXPECT_FALSE(threads[0].contains("workflows")) << "no workflows for Codex, left out as the record leaves them";

    EXPECT_EQ(call("chat_resolve_command", {{"appSessionId", "s-codex"}}), std::pair(true, json{{"nativeSessionId", "t"}}));
}

TEST_F(AgentDispatchCommandsTest, TheNativeConversationOfEachKindOfSession) {
    world_.add_session("s-new");
    world_.link("s-on-grandchild", "s-on-grandchild", kProfileA, "grandchild",
                CodexLinkWorld::file(home(kProfileA) / "sessions/grandchild.jsonl"), "available");
    world_.add_session("s-unbound");
    world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 's-unbound'");
    const auto answer = [](json id) { return std::pair(true, json{{"nativeSessionId", std::move(id)}}); };
    struct Case {
        const char* session;
        std::pair<bool, json> expected;
    };
    const std::vector<Case> cases = {
        {"s-new", answer(nullptr)},                    // no message started a thread yet
        {"s-on-grandchild", answer("t")},              // linked to a descendant: the root of its ancestry
        {"s-codex::skills-agent", answer("t")},        // no link of its own: its base session's
        {"s-claude", answer(std::string(kNative))},
        {"s-unbound", {false, json{{"code", "VALIDATION_ERROR"},
                                    {"message", "Validation error: This is not a Claude session."},
                                    {"details", nullptr}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(call("chat_resolve_command", {{"appSessionId", c.session}}), c.expected) << c.session;
}

TEST_F(AgentDispatchCommandsTest, ACodexRunIsStoppedThroughItsTurnReader) {
    // The app-server of profile A runs, as it does once the session has sent a message.
    start_server(kProfileA);
    const auto clients = registered_clients();
    ASSERT_EQ(clients.size(), 1u);
    const auto run = begin_run("s-codex");
    auto registered = agents::codex::turns::lifecycle::active_turns::register_codex_app_server_turn(
        clients[0], "s-codex", run, "t", "u1", {}, nullptr);
    ASSERT_TRUE(registered) << registered.error();
    turns_.push_back(std::move(*registered));
    auto& reader = turns_.back().control;
    // The reader answers the interrupt the stop asks it for.
    std::thread answering_reader([&] {
        auto control = platform::async::block_on(*caller_, reader.recv(), 20s);
        if (!control || !*control) return;
        if (auto* interrupt = std::get_if<agents::codex::app_server::types::turn_requests::turn_control::Interrupt>(
                &(*control)->value)) {
            interrupt->reply.send({});
        }
    });
    auto answer = call("chat_abort_run_command", {{"appSessionId", "s-codex"}, {"runId", run}});
    answering_reader.join();
    EXPECT_EQ(answer, std::pair(true, json(true)));
    EXPECT_EQ(requests(kProfileA, "thread/goal/set"), (std::vector<json>{{{"threadId", "t"}, {"status", "paused"}}}));
    EXPECT_TRUE(chat::runs::registry::is_aborted_run(run));
    EXPECT_EQ(chat::runs::registry::active_chat_run_id("s-codex"), run) << "its turn's own end finishes it";
}

TEST_F(AgentDispatchCommandsTest, AClaudeSessionsTimelineThreadsAndConversationAreAnswered) {
    auto [loaded, window] =
        call("chat_load_command", {{"appSessionId", "s-claude"}, {"pageSize", 20}, {"resetWindow", false}});
    ASSERT_TRUE(loaded) << window.dump();
    EXPECT_EQ(window["timeline"].size(), 2u) << window.dump();
    auto [paged, page] = call("chat_load_page_before_command", {{"appSessionId", "s-claude"},
                                                                {"pageSize", 20},
                                                                {"beforeCursor", window["oldestCursor"]},
                                                                {"expectedBoundaryToken", window["boundaryToken"]}});
    ASSERT_TRUE(paged) << page.dump();
    EXPECT_EQ(page["prependBlocks"].size(), 1u) << page.dump();

    // The subagent id is trimmed before it reaches the host.
    auto [thread_loaded, thread] = call("chat_load_thread_command", {{"appSessionId", "s-claude"},
                                                                      {"threadId", " agent7 "},
                                                                      {"pageSize", 20},
                                                                      {"resetWindow", false}});
    ASSERT_TRUE(thread_loaded) << thread.dump();
    EXPECT_EQ(thread["timeline"].size(), 1u) << thread.dump();
    auto [thread_paged, thread_page] = call("chat_load_thread_page_before_command",
                                            {{"appSessionId", "s-claude"},
                                             {"threadId", "agent7"},
                                             {"pageSize", 20},
                                             {"beforeCursor", thread["oldestCursor"]},
                                             {"expectedBoundaryToken", thread["boundaryToken"]}});
    ASSERT_TRUE(thread_paged) << thread_page.dump();
    EXPECT_EQ(thread_page["prependBlocks"].size(), 1u) << thread_page.dump();
    const auto sub_pages = claude_->host_requests("subagentHistory");
    ASSERT_EQ(sub_pages.size(), 2u);
    EXPECT_EQ(sub_pages[0]["agentId"], "agent7");

    EXPECT_EQ(call("chat_load_thread_command",
                   {{"appSessionId", "s-claude"}, {"threadId", "agent-7"}, {"pageSize", 20}, {"resetWindow", false}}),
              std::pair(false, json{{"code", "VALIDATION_ERROR"},
                                    {"message", "Validation error: The Claude subagent id is invalid."},
                                    {"details", nullptr}}));

    auto [listed, threads] = call("chat_list_agent_threads_command", {{"appSessionIds", {"s-claude"}}});
    ASSERT_TRUE(listed) << threads.dump();
    EXPECT_EQ(threads, (json::array({{{"appSessionId", "s-claude"}, {"threads", json::array()}}})));

    EXPECT_EQ(call("chat_resolve_command", {{"appSessionId", "s-claude"}}),
              std::pair(true, json{{"nativeSessionId", kNative}}));
}

TEST_F(AgentDispatchCommandsTest, AClaudeRunIsAskedBeforeTheChatRunRegistry) {
    const auto run = begin_run("s-claude");
    // Another Claude run is live in the session: nothing is stopped.
    auto other = agents::claude::run::make_active_run({"claude-other", std::string(kNative), "account-1", "opus",
                                                       "default", nullptr});
    agents::claude::run::RUNS().insert("s-claude", other.run);
    EXPECT_EQ(call("chat_abort_run_command", {{"appSessionId", "s-claude"}, {"runId", "run-elsewhere"}}),
              std::pair(true, json(false)));
    EXPECT_FALSE(other.abort.borrow());
    agents::claude::run::RUNS().clear();

    // The run itself ends once asked.
    auto own = agents::claude::run::make_active_run({run, std::string(kNative), "account-1", "opus", "default", nullptr});
    agents::claude::run::RUNS().insert("s-claude", own.run);
    std::thread ending([&] {
        if (tovalo::testing::eventually([&] { return own.abort.borrow(); }, 20000ms)) own.ended.send(true);
    });
    auto answer = call("chat_abort_run_command", {{"appSessionId", "s-claude"}, {"runId", run}});
    ending.join();
    EXPECT_EQ(answer, std::pair(true, json(true)));
    EXPECT_FALSE(chat::runs::registry::is_aborted_run(run)) << "a Claude run is not marked";
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
