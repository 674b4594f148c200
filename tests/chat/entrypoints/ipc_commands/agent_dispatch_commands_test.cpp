// The chat commands that the agent dispatch answers, as the page calls them
// through the program's dispatcher, for a Codex session (the program's
// app-server registry starting the scripted fake app-server) and a Claude
// session (the scripted fake host installed as the packaged Claude runtime),
// over one real database.
#include "agents/claude/history/latest.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/runtime/catalog.hpp"
#include "agents/claude/subagents/saved.hpp"
#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair.hpp"
#include "agents/codex/models/catalog.hpp"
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

// Sends chat commands as JSON from a fake shell window through the program's dispatcher, then
// checks the answers and, in many tests, the requests the scripted agents recorded. The fixture
// builds a linked Codex thread and a bound Claude conversation before each test, and a test that
// needs other agent answers serves a new script before its calls. Scripts list their narrower
// rules before the broader ones. Run registries, history caches and catalogs are reached through
// global functions, so they are reset around each test, and a test's live runs and turns are held
// by the fixture until it ends.
constexpr std::string_view kNative = "5d0f8c1e-7a2b-4c3d-8e9f-0a1b2c3d4e5f";
// The cursor that the scripted Claude histories hand out as `before`. A request that carries it
// back gets the older page, so it links the two pages of a conversation.
constexpr std::string_view kOlder = "0b7e8e6c-3c3f-4d2a-9a53-8f0f7c2d1e10";

// One stored reply, with its id, time and ordinal all derived from `n`, so that a larger `n` is
// newer by every measure. For n = 3 the id is "a3", the creation time 3000 ms and the ordinal 3.
json reply_envelope(std::uint64_t n) {
    return {{"turnId", "__thread_history__"},
            {"createdAtMs", static_cast<std::int64_t>(n) * 1000},
            {"updatedAtOrdinal", n},
            {"item", {{"type", "agentMessage"}, {"id", fmt::format("a{}", n)}, {"text", "reply"}}}};
}
// Counts from 1 and appends in rising order, so the oldest reply comes first: 3 gives a1, a2, a3,
// and 0 gives an empty array.
json replies(std::uint64_t count) {
    json out = json::array();
    for (std::uint64_t n = 1; n <= count; ++n) out.push_back(reply_envelope(n));
    return out;
}
// The uuid also serves as the text and, after "msg-", as the message id, so a row can be traced
// back to its rule in a failure dump. The timestamp is the same for all messages, which leaves
// their order to the array.
json claude_message(const std::string& uuid) {
    return {{"type", "assistant"},
            {"uuid", uuid},
            {"timestamp", "2026-01-01T00:00:00Z"},
            {"message", {{"id", "msg-" + uuid}, {"model", "claude"}, {"content", json::array({{{"type", "text"}, {"text", uuid}}})}}}};
}
// A host rule that answers with `result` when the request has the members in `match`. Members that
// `match` does not name are not compared: a rule with just the method "toolOutput" also answers
// requests that carry a toolUseId.
json answering(json match, json result) {
    return {{"match", std::move(match)}, {"actions", json::array({{{"answer", {{"result", std::move(result)}}}}})}};
}

// "s-codex" is linked to thread "t" in profile A's own folders, with its child
// agent "child"; "s-claude" is bound to a Claude conversation.
class AgentDispatchCommandsTest : public CodexSessionAccessTest {
protected:
    // The base fixture goes first because the shell, the links and the transcripts use its
    // directory and its world. The shell has to exist before the fake Claude runtime, which is
    // installed in the shell's resources directory. Both agents are given a script here, so a test
    // can call a command at once.
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        // These are shared by the whole process. An entry left by an earlier test could answer for
        // "s-claude" here, since the tests use the same session ids.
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
        // The child's link is stored under a scoped id whose base session is "s-codex", so both
        // threads belong to one chat session.
        world_.link("s-codex::agent-1", "s-codex", kProfileA, "child",
                    CodexLinkWorld::file(home(kProfileA) / "sessions/child.jsonl"), "available");
        serve_codex(json::array());

        world_.add_session("s-claude");
        // A usable Claude session needs both statements: the agent on the session's row and the
        // row that binds it to a native conversation. With the first alone, commands refuse it as
        // not being a Claude session, which later tests check with "s-unbound".
        world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 's-claude'");
        world_.exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ('s-claude', $1)", {kNative});
        const auto transcript = dir_.path() / "transcripts" / "main.jsonl";
        std::filesystem::create_directories(transcript.parent_path());
        // The file exists because the history answers name it in `files`. The messages that the
        // tests count come from the scripted answers, not from its content.
        std::ofstream(transcript) << "{}\n";
        const json files = json::array({transcript.string()});
        // The order matters: a request for the older page also fits the rule with just the method,
        // so the rule that names `before` has to stand first. With the two swapped, paging back
        // would return the newest messages again. The newest page starts at 1 and announces older
        // entries, and the older one fills in entry 0.
        claude_rules_ = json::array({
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
        });
        serve_claude(json::array());
        // Both catalogs are new objects for each test, so a model list fetched in one test cannot
        // answer for the next, and a test can count the fetches it causes.
        agents::claude::runtime::catalog::install_catalogs(claude_catalogs_);
        agents::codex::models::catalog::install_codex_model_list_cache(codex_catalogs_);
    }
    // Profile A's app-server: `rules` first, then the goal refusal and the
    // stores (`stores` members replace the default ones).
    void serve_codex(json rules, json stores = json::object()) {
        // Appended after the caller's rules, so a rule of the test for the same method comes
        // first. Stopping a Codex run asks to pause the thread's goal. This refusal says that the
        // thread has none, and the stop has to succeed all the same.
        rules.push_back({{"method", "thread/goal/set"},
                         {"actions", {{{"error", {{"code", -32600}, {"message", "No Goal Exists for thread t"}}}}}}});
        // The threads form a chain, "t" over "child" over "grandchild". The grandchild has no
        // items and is missing from the thread list: it is there for resolving a session to the
        // root of its ancestry.
        json all = {{"threads",
                     {{"t", {{"historyMode", "paginated"}}}, {"child", {{"historyMode", "paginated"}, {"parentThreadId", "t"}}},
                      {"grandchild", {{"historyMode", "paginated"}, {"parentThreadId", "child"}}}}},
                    {"thread_items", {{"t", {{"envelopes", replies(3)}}}, {"child", {{"envelopes", replies(2)}}}}},
                    {"thread_list",
                     json::array({{{"data", json::array({{{"id", "child"},
                                                          {"parentThreadId", "t"},
                                                          {"model", "gpt-5"},
                                                          {"reasoningEffort", "high"}}})},
                                   {"nextCursor", nullptr}}})}};
        // Replaces whole top-level members and does not merge inside them. A test that passes its
        // own "thread_list" keeps the default threads and items but loses the default list
        // entirely.
        for (auto& [key, value] : stores.items()) all[key] = value;
        serve(kProfileA, std::move(rules), std::move(all));
    }
    // The host answers `rules` first, then the history of the fixture's sessions.
    void serve_claude(json rules) {
        // The default rules are copied, not moved, so `claude_rules_` stays complete and a test
        // can serve a new script with them again.
        for (const auto& rule : claude_rules_) rules.push_back(rule);
        claude_->host_scenario({{"rules", std::move(rules)}});
    }
    void TearDown() override {
        // Repairs run in the background and may outlast the test's last command. The check waits
        // for the running count to reach zero and for all the permits to be back, because what
        // follows takes away the state of the test. After 20 seconds it records a failure and the
        // cleanup goes on.
        EXPECT_TRUE(tovalo::testing::eventually(
            [] {
                return restart::restart_reconciliation_sizes_for_tests().repairing == 0 &&
                       restart::restart_overlay_repair_permits()->available() == restart::kRestartOverlayRepairPermitCount;
            },
            20000ms))
            << "a repair is still running";
        // The turns are given up before the run guards, since a turn is registered for a run that
        // one of those guards holds. The registries are emptied after that, and the base fixture
        // goes last.
        for (auto& turn : turns_) turn.guard.clear();
        turns_.clear();
        run_guards_.clear();
        agents::claude::run::RUNS().clear();
        agents::claude::history::latest::reset_for_tests();
        agents::claude::subagents::reset_saved_for_tests();
        // The installed catalogs are global, so without this they would stay in place for tests
        // that do not use this fixture.
        agents::claude::runtime::catalog::install_catalogs(nullptr);
        agents::codex::models::catalog::install_codex_model_list_cache(nullptr);
        CodexSessionAccessTest::TearDown();
    }

    // Gives the command's success flag and its parsed body. A refusal is a normal result with
    // false and the error as JSON, so tests can compare the whole pair. A command that gets no
    // answer records a failure and returns false with a null body, which then stops the test at
    // its own ASSERT on the flag.
    std::pair<bool, json> call(const std::string& command, const json& args) {
        auto answer = shell_->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {});
        EXPECT_TRUE(answer) << command << " was not answered";
        if (!answer) return {false, json()};
        return {answer->ok, json::parse(answer->json)};
    }
    // A row without an id gives an empty string and is not skipped, so the length of the result is
    // still the number of rows.
    static std::vector<std::string> row_ids(const json& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.value("id", ""));
        return out;
    }
    // Starts a chat run and keeps its guard in the fixture, because a guard local to this function
    // would be destroyed on return. The id is read before the guard is moved away. If the run
    // cannot begin, a failure is recorded and the id is empty.
    std::string begin_run(const std::string& session) {
        auto guard = chat::runs::registry::begin_chat_run_guard(session);
        EXPECT_TRUE(guard.has_value());
        if (!guard) return {};
        std::string id = guard->run_id();
        run_guards_.push_back(std::make_unique<chat::runs::registry::ChatRunGuard>(std::move(*guard)));
        return id;
    }

    // The answers for the fixture's own sessions, kept apart so that serve_claude can put a test's
    // rules in front of them.
    json claude_rules_;
    std::shared_ptr<agents::model_catalog::ModelCatalogCache> claude_catalogs_ =
        std::make_shared<agents::model_catalog::ModelCatalogCache>(
            agents::claude::runtime::catalog::kClaudeModelCatalogsSettingKey,
            agents::claude::runtime::catalog::kClaudeModelCatalogFreshFor);
    std::shared_ptr<agents::model_catalog::ModelCatalogCache> codex_catalogs_ =
        std::make_shared<agents::model_catalog::ModelCatalogCache>(agents::codex::models::catalog::kCodexModelCatalogsSettingKey,
                                                                   agents::codex::models::catalog::kCodexModelCatalogFreshFor);
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::optional<tovalo::testing::FakeClaudeRuntime> claude_;
    // Keeps a Claude configuration directory set in the developer's environment out of the tests,
    // for as long as the fixture lives.
    tovalo::testing::ScopedEnv no_config_{"CLAUDE_CONFIG_DIR", nullptr};
    std::vector<std::unique_ptr<chat::runs::registry::ChatRunGuard>> run_guards_;
    // A deque keeps references to its elements valid when more are added at the end. The abort
    // test holds a reference to the control of a stored turn while another thread reads from it.
    std::deque<agents::codex::turns::lifecycle::active_turns::RegisteredCodexAppServerTurn> turns_;
};

// Walks the Codex thread from its newest window to the older page, does the same for a child
// thread, then lists and resolves. The cursor and the boundary token of each window are handed
// back as they came, as the page does when it scrolls up.
TEST_F(AgentDispatchCommandsTest, ACodexSessionsTimelineThreadsAndConversationAreAnswered) {
    auto [loaded, window] = call("chat_load_command", {{"appSessionId", "s-codex"}, {"pageSize", 2}, {"resetWindow", false}});
    ASSERT_TRUE(loaded) << window.dump();
    // Thread "t" has three replies, so a page of 2 leaves one behind, and the call for the page
    // before it finds exactly that one.
    EXPECT_EQ(row_ids(window["timeline"]).size(), 2u) << window.dump();
    ASSERT_TRUE(window["oldestCursor"].is_string()) << window.dump();

    auto [paged, page] = call("chat_load_page_before_command", {{"appSessionId", "s-codex"},
                                                                {"pageSize", 2},
                                                                {"beforeCursor", window["oldestCursor"]},
                                                                {"expectedBoundaryToken", window["boundaryToken"]}});
    ASSERT_TRUE(paged) << page.dump();
    EXPECT_EQ(page["prependBlocks"].size(), 1u) << page.dump();

    // The blanks around the thread id are there to be trimmed: the next call pages the same window
    // with plain "child". The child has two replies, so pages of 1 give one row here and one
    // there.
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

    // The padded session id is trimmed too, and the answer names the trimmed one. The thread list
    // holds just the child, so one thread is expected.
    auto [listed, threads] = call("chat_list_agent_threads_command", {{"appSessionIds", {" s-codex "}}});
    ASSERT_TRUE(listed) << threads.dump();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0]["appSessionId"], "s-codex");
    ASSERT_EQ(threads[0]["threads"].size(), 1u) << threads.dump();
    EXPECT_EQ(threads[0]["threads"][0]["threadId"], "child");
    EXPECT_FALSE(threads[0].contains("workflows")) << "no workflows for Codex, left out as the record leaves them";

    EXPECT_EQ(call("chat_resolve_command", {{"appSessionId", "s-codex"}}), std::pair(true, json{{"nativeSessionId", "t"}}));
}

// Covers how a session id becomes a native conversation id: no link yet, a link below the root, a
// scoped id, a bound Claude session and an unbound one.
TEST_F(AgentDispatchCommandsTest, TheNativeConversationOfEachKindOfSession) {
    world_.add_session("s-new");
    // Resolving this link takes two steps up the parents, from "grandchild" to "child" and from
    // there to "t".
    world_.link("s-on-grandchild", "s-on-grandchild", kProfileA, "grandchild",
                CodexLinkWorld::file(home(kProfileA) / "sessions/grandchild.jsonl"), "available");
    world_.add_session("s-unbound");
    // The agent is set but no binding row is added, which is the state that the last case expects
    // to be refused.
    world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 's-unbound'");
    // Takes a json so that one helper covers both a string and null. A session without a thread is
    // a success with an explicit null, not an error and not a missing member.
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

// The stop travels from the command to the registered turn as an interrupt, and the command waits
// for the reply. The test therefore plays the turn's reader on a second thread.
TEST_F(AgentDispatchCommandsTest, ACodexRunIsStoppedThroughItsTurnReader) {
    // The app-server of profile A runs, as it does once the session has sent a message.
    start_server(kProfileA);
    // One server was started, so one client is registered, and the turn has to be bound to it for
    // the stop to reach that server.
    const auto clients = registered_clients();
    ASSERT_EQ(clients.size(), 1u);
    const auto run = begin_run("s-codex");
    auto registered = agents::codex::turns::lifecycle::active_turns::register_codex_app_server_turn(
        clients[0], "s-codex", run, "t", "u1", {}, nullptr);
    ASSERT_TRUE(registered) << registered.error();
    // The turn is stored before its control is referenced. A reference taken first would point
    // into the object that was moved from.
    turns_.push_back(std::move(*registered));
    auto& reader = turns_.back().control;
    // The reader answers the interrupt the stop asks it for.
    std::thread answering_reader([&] {
        auto control = platform::async::block_on(*caller_, reader.recv(), tovalo::testing::kHangGuard);
        // The wait has a time limit, so that a stop which sends no interrupt cannot leave the join
        // below hanging. Both levels of the result can be empty, and the thread then ends without
        // a reply.
        if (!control || !*control) return;
        if (auto* interrupt = std::get_if<agents::codex::app_server::types::turn_requests::turn_control::Interrupt>(
                &(*control)->value)) {
            interrupt->reply.send({});
        }
    });
    // Blocks the test's thread until the reply arrives, which is why the reader had to be started
    // first.
    auto answer = call("chat_abort_run_command", {{"appSessionId", "s-codex"}, {"runId", run}});
    // Joined before the checks, because destroying a thread object that is still joinable
    // terminates the process.
    answering_reader.join();
    EXPECT_EQ(answer, std::pair(true, json(true)));
    // The pause was asked for exactly once, and its refusal by the script did not turn the answer
    // above into a failure.
    EXPECT_EQ(requests(kProfileA, "thread/goal/set"), (std::vector<json>{{{"threadId", "t"}, {"status", "paused"}}}));
    // Stopping marks the run as aborted but leaves it active: the session still reports this run
    // id.
    EXPECT_TRUE(chat::runs::registry::is_aborted_run(run));
    EXPECT_EQ(chat::runs::registry::active_chat_run_id("s-codex"), run) << "its turn's own end finishes it";
}

// The same walk as for Codex, answered by the scripted host. The page size of 20 exceeds what the
// host returns, so the counts follow its answers: m1 and m2 in the newest window, o1 in the page
// before it.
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
    // One request for the newest page and one for the older. The first was asked with " agent7 ",
    // so the plain id in it shows the trimming.
    const auto sub_pages = claude_->host_requests("subagentHistory");
    ASSERT_EQ(sub_pages.size(), 2u);
    EXPECT_EQ(sub_pages[0]["agentId"], "agent7");

    // A hyphen is enough to make a subagent id invalid. The refusal is a validation error with
    // null details.
    EXPECT_EQ(call("chat_load_thread_command",
                   {{"appSessionId", "s-claude"}, {"threadId", "agent-7"}, {"pageSize", 20}, {"resetWindow", false}}),
              std::pair(false, json{{"code", "VALIDATION_ERROR"},
                                    {"message", "Validation error: The Claude subagent id is invalid."},
                                    {"details", nullptr}}));

    auto [listed, threads] = call("chat_list_agent_threads_command", {{"appSessionIds", {"s-claude"}}});
    ASSERT_TRUE(listed) << threads.dump();
    // A session without subagents is still listed, with an empty array. Its workflows are empty as
    // well, and that member is left out of the record.
    EXPECT_EQ(threads, (json::array({{{"appSessionId", "s-claude"}, {"threads", json::array()}}})));

    EXPECT_EQ(call("chat_resolve_command", {{"appSessionId", "s-claude"}}),
              std::pair(true, json{{"nativeSessionId", kNative}}));
}

// Checks the stop of a Claude run twice: first with a run id that does not fit the live run, then
// with the right one.
TEST_F(AgentDispatchCommandsTest, AClaudeRunIsAskedBeforeTheChatRunRegistry) {
    const auto run = begin_run("s-claude");
    // Another Claude run is live in the session: nothing is stopped.
    auto other = agents::claude::run::make_active_run({"claude-other", std::string(kNative), "account-1", "opus",
                                                       "default", nullptr});
    agents::claude::run::RUNS().insert("s-claude", other.run);
    // "run-elsewhere" fits neither the live Claude run nor the chat run begun above. The command
    // still succeeds, with false as its answer, and the abort signal of the other run stays unset.
    EXPECT_EQ(call("chat_abort_run_command", {{"appSessionId", "s-claude"}, {"runId", "run-elsewhere"}}),
              std::pair(true, json(false)));
    EXPECT_FALSE(other.abort.borrow());
    // Takes the first run out of the session, so that the second half deals with `own` alone.
    agents::claude::run::RUNS().clear();

    // The run itself ends once asked.
    auto own = agents::claude::run::make_active_run({run, std::string(kNative), "account-1", "opus", "default", nullptr});
    // This run carries the id of the chat run, so the command's run id could be found in both
    // registries. The last check tells which of them handled it.
    agents::claude::run::RUNS().insert("s-claude", own.run);
    // Plays the part of the run: it waits for the abort signal and then reports its end. The
    // command occupies the test's thread meanwhile, so this needs a thread of its own. If no
    // signal comes within 20 seconds, it ends without reporting.
    std::thread ending([&] {
        if (tovalo::testing::eventually([&] { return own.abort.borrow(); }, 20000ms)) own.ended.send(true);
    });
    auto answer = call("chat_abort_run_command", {{"appSessionId", "s-claude"}, {"runId", run}});
    ending.join();
    EXPECT_EQ(answer, std::pair(true, json(true)));
    // The opposite of the Codex case, where the stopped run is marked in the chat run registry.
    EXPECT_FALSE(chat::runs::registry::is_aborted_run(run)) << "a Claude run is not marked";
}


// The body of a structured refusal, with null details. Refusals of the command output reads are
// plain JSON strings and are compared without it.
json error_json(const char* code, const std::string& message) {
    return {{"code", code}, {"message", message}, {"details", nullptr}};
}

// Both agents describe their models in different shapes, and the command turns them into one. The
// test compares the complete result, so an added or missing member fails it.
TEST_F(AgentDispatchCommandsTest, EachSessionListsTheModelsOfItsAgentsCatalog) {
    // Replaces the script from SetUp with one that also knows the model list. The default stores
    // are served along with it.
    serve_codex(json::array({{{"method", "model/list"},
                              {"actions",
                               {{{"reply",
                                  {{"data", json::array({{{"model", "gpt-5"},
                                                          {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}}},
                                                          {"defaultReasoningEffort", "low"}}})}}}}}}}}));
    serve_claude(json::array(
        {answering({{"method", "catalog"}}, {{"models", json::array({{{"value", "opus"}, {"supportedEffortLevels", {"high"}}}})}})}));

    auto [codex_listed, codex_models] = call("list_chat_models", {{"appSessionId", "s-codex"}});
    ASSERT_TRUE(codex_listed) << codex_models.dump();
    // The effort objects become plain strings. The server's entry says nothing about being the
    // default, which is reported as false.
    EXPECT_EQ(codex_models, json::parse(R"([{"model":"gpt-5","supportedReasoningEfforts":["low"],)"
                                        R"("defaultReasoningEffort":"low","isDefault":false}])"));
    EXPECT_EQ(requests(kProfileA, "model/list").size(), 1u);

    // A scoped id is used on purpose: the agent and the working directory "/p" of the request come
    // from the base session.
    auto [claude_listed, claude_models] = call("list_chat_models", {{"appSessionId", "s-claude::skills-agent"}});
    ASSERT_TRUE(claude_listed) << claude_models.dump();
    // The host names no default effort, and the answer reports "high", the one level that the
    // model supports.
    EXPECT_EQ(claude_models, json::parse(R"([{"model":"opus","supportedReasoningEfforts":["high"],)"
                                         R"("defaultReasoningEffort":"high","isDefault":false}])"));
    const auto catalogs = claude_->host_requests("catalog");
    ASSERT_EQ(catalogs.size(), 1u);
    EXPECT_EQ(catalogs[0]["cwd"], "/p");

    // A session without a row is refused, not treated as one that has no models.
    EXPECT_EQ(call("list_chat_models", {{"appSessionId", "nobody"}}),
              std::pair(false, error_json("VALIDATION_ERROR", "Validation error: The chat session does not exist.")));
}

TEST_F(AgentDispatchCommandsTest, AnAnchoredLoadOpensEachKindOfSessionAtItsAnchor) {
    // Codex: a row of the newest window, loaded again around it.
    auto [loaded, window] = call("chat_load_command", {{"appSessionId", "s-codex"}, {"pageSize", 20}, {"resetWindow", false}});
    ASSERT_TRUE(loaded) << window.dump();
    ASSERT_FALSE(window["timeline"].empty()) << window.dump();
    // An anchor names a row by its type and id alone. It is built from a row that the server
    // really returned, so it can be found again.
    const json row = {{"type", window["timeline"][0]["type"]}, {"id", window["timeline"][0]["id"]}};
    auto [anchored, around] = call("chat_load_command", {{"appSessionId", "s-codex"},
                                                         {"pageSize", 100},
                                                         {"resetWindow", false},
                                                         {"anchor", {{"kind", "row"}, {"row", row}}}});
    ASSERT_TRUE(anchored) << around.dump();
    // The anchor comes back unchanged in `anchorRow`, which tells that the row was found. The
    // thread has three replies, so both page sizes cover it whole and the two windows have the
    // same length.
    EXPECT_EQ(around["anchorRow"], row) << around.dump();
    EXPECT_EQ(around["timeline"].size(), window["timeline"].size());

    // Claude: the host is asked for 40 entries around the row, which it no
    // longer holds: the newest window with the notice.
    constexpr std::string_view kGone = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    // The default rules follow this one, so after the host reports the row as missing, the plain
    // history request for the newest window is still answered.
    serve_claude(json::array({answering({{"method", "historyAround"}}, {{"missing", true}})}));
    const json claude_row = {{"type", "assistant"}, {"id", kGone}};
    auto [opened, claude_window] = call("chat_load_command", {{"appSessionId", "s-claude"},
                                                              {"pageSize", 100},
                                                              {"resetWindow", false},
                                                              {"anchor", {{"kind", "row"}, {"row", claude_row}}}});
    ASSERT_TRUE(opened) << claude_window.dump();
    // A lost anchor is not an error: the load succeeds with m1 and m2 and explains itself in the
    // notice.
    EXPECT_EQ(claude_window["anchorNotice"], "This row is not in the saved history.") << claude_window.dump();
    EXPECT_EQ(claude_window["timeline"].size(), 2u) << claude_window.dump();
    auto around_requests = claude_->host_requests("historyAround");
    ASSERT_EQ(around_requests.size(), 1u);
    // The page size was 100, so the number of entries asked for around an anchor is not the page
    // size.
    EXPECT_EQ(around_requests[0]["limit"], 40);
    // The place holds the row's uuid without its type, and the main conversation is asked for
    // without an agent id.
    EXPECT_EQ(around_requests[0]["place"], (json{{"uuid", kGone}}));
    EXPECT_EQ(around_requests[0]["sessionId"], kNative);
    EXPECT_FALSE(around_requests[0].contains("agentId"));

    // A subagent's timeline: the id trimmed first.
    auto [thread_opened, thread_window] = call("chat_load_thread_command", {{"appSessionId", "s-claude"},
                                                                            {"threadId", " agent7 "},
                                                                            {"pageSize", 20},
                                                                            {"resetWindow", false},
                                                                            {"anchor", {{"kind", "row"}, {"row", claude_row}}}});
    ASSERT_TRUE(thread_opened) << thread_window.dump();
    // The recorded requests add up over the test, so the subagent's request is the second, at
    // index 1.
    around_requests = claude_->host_requests("historyAround");
    ASSERT_EQ(around_requests.size(), 2u);
    EXPECT_EQ(around_requests[1]["agentId"], "agent7");
    // A blank id, one with a hyphen and one that is too long are refused alike. The blank one is
    // an error and does not fall back to the main conversation.
    for (const char* id : {"   ", "agent-7", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
        EXPECT_EQ(call("chat_load_thread_command", {{"appSessionId", "s-claude"},
                                                    {"threadId", id},
                                                    {"pageSize", 20},
                                                    {"resetWindow", false},
                                                    {"anchor", {{"kind", "row"}, {"row", claude_row}}}}),
                  std::pair(false, error_json("VALIDATION_ERROR", "Validation error: The Claude subagent id is invalid.")))
            << id;
    }
    world_.add_session("s-unbound");
    world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 's-unbound'");
    EXPECT_EQ(call("chat_load_command", {{"appSessionId", "s-unbound"},
                                         {"pageSize", 20},
                                         {"resetWindow", false},
                                         {"anchor", {{"kind", "row"}, {"row", claude_row}}}}),
              std::pair(false, error_json("VALIDATION_ERROR", "Validation error: This is not a Claude session.")));
    // Still two: the three bad subagent ids and the unbound session were refused before the host
    // was asked.
    EXPECT_EQ(claude_->host_requests("historyAround").size(), 2u);
}

// A read of a command's output by its place in the protocol. The turn id has blanks around it in
// all the reads, so a test that compares the echoed source also notices an id that was trimmed on
// the way.
json protocol_read(const std::string& session, const std::string& thread, const std::string& item, std::uint64_t offset,
                   std::uint64_t max_bytes) {
    return {{"appSessionId", session},
            {"source", {{"kind", "protocol"}, {"threadId", thread}, {"turnId", " u1 "}, {"itemId", item}, {"updatedAtOrdinal", 3}}},
            {"offset", offset},
            {"maxBytes", max_bytes}};
}

// Follows one read to the app-server and back, then two that are refused on the way. The lease
// check after each shows that success and failure both give back what they took.
TEST_F(AgentDispatchCommandsTest, ACodexCommandsOutputIsReadFromTheAppServerOfItsThread) {
    // The reply repeats the ids of the request. Its four base64 characters without padding carry
    // three bytes, which matches the range from offset 2 to 5 out of 9 available.
    serve_codex(json::array({{{"method", "thread/commandOutput/read"},
                              {"actions",
                               {{{"reply",
                                  {{"threadId", "t"},
                                   {"turnId", " u1 "},
                                   {"itemId", " i1 "},
                                   {"updatedAtOrdinal", 3},
                                   {"offset", 2},
                                   {"nextOffset", 5},
                                   {"availableBytes", 9},
                                   {"capturedComplete", false},
                                   {"dataBase64", "bGxv"}}}}}}}}));
    // Values with blanks around them are passed on as they are.
    auto [read, range] = call("chat_read_command_output_command", protocol_read("s-codex", "t", " i1 ", 2, 262144));
    ASSERT_TRUE(read) << range.dump();
    // The server's `capturedComplete` is passed on as `complete`, and the source is returned as
    // the caller gave it, blanks included.
    EXPECT_EQ(range, json::parse(R"({"source":{"kind":"protocol","threadId":"t","turnId":" u1 ","itemId":" i1 ",)"
                                 R"("updatedAtOrdinal":3},"offset":2,"nextOffset":5,"availableBytes":9,)"
                                 R"("complete":false,"dataBase64":"bGxv"})"));
    // The request to the server has the members of the source without its kind, next to the offset
    // and the limit.
    EXPECT_EQ(requests(kProfileA, "thread/commandOutput/read"),
              (std::vector<json>{{{"threadId", "t"},
                                  {"turnId", " u1 "},
                                  {"itemId", " i1 "},
                                  {"updatedAtOrdinal", 3},
                                  {"offset", 2},
                                  {"maxBytes", 262144}}}));
    EXPECT_FALSE(leases_held());

    // The session's thread resolves to "t", not to the id as asked.
    EXPECT_EQ(call("chat_read_command_output_command", protocol_read("s-codex", " t", "i1", 0, 10)),
              std::pair(false, json("Conflict: Command output belongs to another Codex thread")));
    EXPECT_FALSE(leases_held());
    // A resolution that fails is reported around its own display text.
    world_.add_session("s-new");
    // "s-new" exists but has no thread. This refusal has the text of a validation error inside
    // that of an external service error, and both prefixes are part of what the caller sees.
    EXPECT_EQ(call("chat_read_command_output_command", protocol_read("s-new", "t", "i1", 0, 10)),
              std::pair(false, json("External service error: Validation error: Session 's-new' has no linked Codex root "
                                    "thread. Start a new chat without threadId.")));
    EXPECT_FALSE(leases_held());
    // One request in total: neither refusal got as far as the server.
    EXPECT_EQ(requests(kProfileA, "thread/commandOutput/read").size(), 1u);
}

// The host returns the whole result text, and the command cuts the requested bytes out of it. The
// cases sit around the end of that text, where a range is shortened, empty or refused.
TEST_F(AgentDispatchCommandsTest, AClaudeCommandsOutputIsCutFromTheSavedToolResult) {
    // The rule for the tool id "missing" stands first, because the second one fits any tool output
    // request. The content has 12 bytes.
    serve_claude(json::array({answering({{"method", "toolOutput"}, {"toolUseId", "missing"}}, {{"missing", true}}),
                              answering({{"method", "toolOutput"}}, {{"content", "abcdefghijkl"}})}));
    // The expected answer for the 12 bytes. The members that do not depend on the range are fixed
    // here, so a case states just its thread, offsets and data.
    const auto range = [](std::string thread, std::uint64_t offset, std::uint64_t next, std::string data) {
        return json{{"source",
                     {{"kind", "protocol"}, {"threadId", thread}, {"turnId", " u1 "}, {"itemId", "tool-1"}, {"updatedAtOrdinal", 3}}},
                    {"offset", offset},
                    {"nextOffset", next},
                    {"availableBytes", 12},
                    {"complete", true},
                    {"dataBase64", data}};
    };
    const std::string native(kNative);
    // From offset 10 a limit of 5 would reach 15, but the text ends at 12. The range therefore
    // stops there and carries the two bytes "kl".
    EXPECT_EQ(call("chat_read_command_output_command", protocol_read("s-claude", native, "tool-1", 10, 5)),
              std::pair(true, range(native, 10, 12, "a2w=")));
    // An offset equal to the length is valid and gives an empty range that ends where it began. A
    // reader that has everything gets this answer when it asks again.
    EXPECT_EQ(call("chat_read_command_output_command", protocol_read("s-claude", "agent7", "tool-1", 12, 5)),
              std::pair(true, range("agent7", 12, 12, "")));
    // One byte past the end is refused, not shortened to an empty range.
    EXPECT_EQ(call("chat_read_command_output_command", protocol_read("s-claude", native, "tool-1", 13, 5)),
              std::pair(false, json("Invalid argument: Protocol command output range is invalid")));
    EXPECT_EQ(call("chat_read_command_output_command", protocol_read("s-claude", native, "missing", 0, 5)),
              std::pair(false, json("Not found: This command output is not in the saved Claude conversation.")));
    // The session's own conversation id has hyphens and is accepted above. Another thread id is
    // taken for a subagent's, where a hyphen is not allowed.
    EXPECT_EQ(call("chat_read_command_output_command", protocol_read("s-claude", "agent-7", "tool-1", 0, 5)),
              std::pair(false, json("Validation error: The Claude subagent id is invalid.")));

    const auto asked = claude_->host_requests("toolOutput");
    // Five reads, four requests. The invalid subagent id stopped before the host, while the offset
    // of 13 could be judged only once the content was there.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0]["sessionId"], kNative);
    EXPECT_EQ(asked[0]["cwd"], "/p");
    EXPECT_EQ(asked[0]["toolUseId"], "tool-1");
    EXPECT_FALSE(asked[0].contains("agentId")) << "the main conversation is read without one";
    EXPECT_EQ(asked[1]["agentId"], "agent7");
}

// A listed conversation with an id in the form of a uuid, its last part being `n` filled up with
// zeros to 12 digits. For n = 7 it ends in 000000000007 and was modified at 1007.
json native_conversation(int n) {
    return {{"sessionId", fmt::format("c0000000-0000-4000-8000-{:012}", n)}, {"summary", "s"}, {"lastModified", 1000 + n}};
}

// Goes through listing and previewing for Codex, then for Claude. The counts of recorded requests
// are checked after the refusals, to show that bad input did not reach the agent.
TEST_F(AgentDispatchCommandsTest, ExistingConversationsAreListedAndPreviewedForEachAgent) {
    // Codex: the app-server's page, child threads left out, a linked thread naming its session.
    serve_codex(json::array(),
                {{"thread_list",
                  json::array({{{"data", json::array({{{"id", "t"}, {"cwd", "/p"}, {"createdAt", 1}, {"updatedAt", 2}},
                                                      {{"id", "child"}, {"parentThreadId", "t"}},
                                                      {{"id", "other"}, {"cwd", "/p"}}})},
                                {"nextCursor", "p2"}}})}});
    auto [listed, page] = call("chat_list_existing_sessions_command", {{"agent", "codex"}, {"projectDirectory", "/p"}});
    ASSERT_TRUE(listed) << page.dump();
    // Three threads came from the server and "child" was dropped because it names a parent. A page
    // can therefore be shorter than what the server sent, and its cursor is passed on unchanged.
    ASSERT_EQ(page["sessions"].size(), 2u) << page.dump();
    EXPECT_EQ(page["sessions"][0]["conversationId"], "t");
    EXPECT_EQ(page["sessions"][0]["linkedAppSessionId"], "s-codex");
    EXPECT_EQ(page["sessions"][1]["conversationId"], "other");
    EXPECT_FALSE(page["sessions"][1].contains("linkedAppSessionId"));
    EXPECT_EQ(page["nextCursor"], "p2");
    EXPECT_TRUE(call("chat_list_existing_sessions_command", {{"agent", "codex"}, {"pageSize", 100}}).first);
    auto lists = requests(kProfileA, "thread/list");
    ASSERT_EQ(lists.size(), 2u);
    // Without a page size the limit is 25. The second call uses 100, the largest that is accepted,
    // and 101 is refused below without a third request.
    EXPECT_EQ(lists[0]["limit"], 25);
    EXPECT_EQ(lists[1]["limit"], 100);
    const auto page_size_refused =
        std::pair(false, error_json("VALIDATION_ERROR", "Validation error: pageSize must be between 1 and 100"));
    EXPECT_EQ(call("chat_list_existing_sessions_command", {{"agent", "codex"}, {"pageSize", 101}}), page_size_refused);
    EXPECT_EQ(requests(kProfileA, "thread/list").size(), 2u);

    // The padded conversation id is trimmed. Of the three replies, the preview shows two, as the
    // page size asks.
    auto [previewed, preview] = call("chat_preview_existing_session_command",
                                     {{"agent", "codex"}, {"conversationId", " t "}, {"pageSize", 2}});
    ASSERT_TRUE(previewed) << preview.dump();
    EXPECT_EQ(preview["timeline"].size(), 2u) << preview.dump();

    // With no profile selected, the same page size of 101 now gets the profile's error. The
    // profile is looked up before the page size is checked.
    ASSERT_TRUE(world_.settings()->delete_setting("agent.chat.codex_profile_id"));
    EXPECT_EQ(call("chat_list_existing_sessions_command", {{"agent", "codex"}, {"pageSize", 101}}),
              std::pair(false, error_json("VALIDATION_ERROR", "Validation error: No active Codex profile is selected")));

    // Claude: the host's page from the cursor's offset.
    json sessions = json::array();
    // Together with the linked conversation after the loop this makes 25, a full page at the
    // default size. The linked one comes last, at index 24.
    for (int n = 0; n < 24; ++n) sessions.push_back(native_conversation(n));
    sessions.push_back({{"sessionId", kNative}, {"summary", "mine"}, {"lastModified", 5}});
    serve_claude(json::array({answering({{"method", "list"}}, {{"sessions", sessions}, {"hasMore", true}})}));
    auto [claude_listed, claude_page] = call("chat_list_existing_sessions_command",
                                             {{"agent", "claude"}, {"projectDirectory", "/p"}, {"cursor", "+20"}});
    ASSERT_TRUE(claude_listed) << claude_page.dump();
    ASSERT_EQ(claude_page["sessions"].size(), 25u);
    // The cursor is an offset: "+20" is read as 20, and adding the 25 conversations returned gives
    // 45. The sign is dropped in the new cursor.
    EXPECT_EQ(claude_page["nextCursor"], "45");
    EXPECT_EQ(claude_page["sessions"][24]["linkedAppSessionId"], "s-claude");
    EXPECT_FALSE(claude_page["sessions"][0].contains("linkedAppSessionId"));
    EXPECT_TRUE(call("chat_list_existing_sessions_command",
                     {{"agent", "claude"}, {"projectDirectory", "/p"}, {"cursor", "20"}, {"pageSize", 100}})
                    .first);
    auto host_lists = claude_->host_requests("list");
    ASSERT_EQ(host_lists.size(), 2u);
    // The id belongs to the single request, so it is removed before the rest is compared as a
    // whole.
    for (auto& request : host_lists) request.erase("id");
    EXPECT_EQ(host_lists[0], (json{{"method", "list"}, {"cwd", "/p"}, {"offset", 20}, {"limit", 25}}));
    EXPECT_EQ(host_lists[1], (json{{"method", "list"}, {"cwd", "/p"}, {"offset", 20}, {"limit", 100}}));

    const auto cursor_refused =
        std::pair(false, error_json("VALIDATION_ERROR", "Validation error: The conversation cursor is invalid."));
    // Nothing but digits after an optional plus is taken: no blanks, no minus, no trailing letter,
    // no empty text. The last value is 2^64, one more than an unsigned 64-bit offset can hold, and
    // it is refused instead of wrapping to 0.
    for (const char* cursor : {"", "+", "-1", "2x", " 20", "18446744073709551616"}) {
        EXPECT_EQ(call("chat_list_existing_sessions_command",
                       {{"agent", "claude"}, {"projectDirectory", "/p"}, {"cursor", cursor}}),
                  cursor_refused)
            << cursor;
    }
    EXPECT_EQ(call("chat_list_existing_sessions_command", {{"agent", "claude"}, {"projectDirectory", "/p"}, {"pageSize", 101}}),
              page_size_refused);
    // A directory made of blanks counts as none, and Claude cannot list without one. The Codex
    // listing above works without the member.
    EXPECT_EQ(call("chat_list_existing_sessions_command", {{"agent", "claude"}, {"projectDirectory", "   "}}),
              std::pair(false, error_json("VALIDATION_ERROR", "Validation error: A project directory is required for Claude.")));
    // Unchanged after the bad cursors, the page size and the blank directory.
    EXPECT_EQ(claude_->host_requests("list").size(), 2u);

    auto [claude_previewed, claude_preview] =
        call("chat_preview_existing_session_command",
             {{"agent", "claude"}, {"projectDirectory", "/p"}, {"conversationId", kNative}, {"pageSize", 20}});
    ASSERT_TRUE(claude_previewed) << claude_preview.dump();
    EXPECT_EQ(claude_preview["timeline"].size(), 2u) << claude_preview.dump();
    EXPECT_EQ(claude_preview["nativeSessionId"], kNative);
    // In a preview of a Claude conversation the boundary token is the native id itself.
    EXPECT_EQ(claude_preview["boundaryToken"], kNative);
    EXPECT_EQ(claude_preview["storageFormat"], "native");
    // The two entries are m1 and m2. The host announced older ones in `hasOlder`, and the preview
    // passes that on.
    EXPECT_EQ(claude_preview["loadedEntries"], 2);
    EXPECT_EQ(claude_preview["hasOlderEntries"], true);
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
