// The four goal commands as the page calls them: through the program's
// dispatcher, against the scripted fake app-server, with a real settings
// database and operation ledger. The chat's thread comes from a scripted
// thread resolver; the session's chat settings from a scripted stand-in for
// the session commands.
#include "agents/codex/commands/goals.hpp"

#include "agents/codex/session/settled_run_reconciliation.hpp"
#include "agents/codex/session/thread_controls.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/send/send_testing.hpp"
#include "app/program.hpp"
#include "chat/chat_settings/session_chat_settings.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/session_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/fake_shell.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::commands {
namespace {

using namespace turns::send::testing_support;
using chat::contracts::ChatOperationLedgerEntry;
using chat::contracts::ChatSendResult;
using chat::contracts::ChatSendStatus;
using platform::async::Task;

// The goal as the fake app-server replies with it. The values have to stay equal to those in
// goal_text, which is what the tests expect back for the same status.
json goal_object(const std::string& status) {
    return {{"threadId", "t"}, {"objective", "ship it"}, {"status", status}, {"tokenBudget", 900},
            {"tokensUsed", 12}, {"timeUsedSeconds", 3}, {"createdAt", 1}, {"updatedAt", 2}};
}
// The answer's text: the goal's members in their own order.
std::string goal_text(const std::string& status) {
    // An ordered_json keeps the members as written here, and the tests compare the answer as raw
    // text, so moving a member in this list changes what they accept.
    return nlohmann::ordered_json{{"threadId", "t"},   {"objective", "ship it"}, {"status", status},
                                  {"tokenBudget", 900}, {"tokensUsed", 12},       {"timeUsedSeconds", 3},
                                  {"createdAt", 1},     {"updatedAt", 2}}
        .dump();
}
// Offers one model with one effort, the same pair that ScriptedChatSettings holds by default, so a
// goal run gets past its model selection unless a test changes the settings.
json model_list() {
    return {{"data", json::array({{{"model", "gpt-5"},
                                   {"supportedReasoningEfforts", json::array({{{"reasoningEffort", "high"}}})},
                                   {"defaultReasoningEffort", "high"}}})}};
}

// The chat's thread: the test's client under thread "t", or the scripted failure.
class ScriptedThreads final : public session::thread_controls::CodexThreadResolver {
public:
    Task<Result<session::thread_controls::ResolvedCodexThread>> resolve_codex_thread_for_chat(
        std::shared_ptr<platform::shell::AppHandle>, std::shared_ptr<db_utils::SettingsRepository>,
        std::string session_id, std::optional<std::string> thread_id) override {
        // Recorded before the failure is looked at, so `asked` counts refused lookups too. A call
        // without a thread id is noted as "-", for example "s-1/-", which lets a test tell it from
        // one that named "t".
        asked.push_back(session_id + "/" + thread_id.value_or("-"));
        if (failure) co_return Err(*failure);
        session::thread_controls::ResolvedCodexThread resolved;
        // A thread id given by the caller is passed through, which is how tests reach a rule
        // scripted for one thread, such as "none" or "missing".
        resolved.thread_id = thread_id.value_or("t");
        resolved.server.client = client;
        resolved.exact_jsonl_source = exact;
        co_return resolved;
    }
    // Empty until start() fills it, and released again in TearDown.
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::optional<AppError> failure;
    // Set to true, it makes the resolved thread claim an exact JSONL source, which the get, set
    // and clear commands refuse.
    bool exact = false;
    std::vector<std::string> asked;
};

class ScriptedChatSettings final : public ::tovalo::commands::project::sessions::SessionChatSettingsEnsurer {
public:
    Task<Result<runtime::Session>> ensure_session_chat_settings(std::shared_ptr<platform::shell::AppHandle>,
                                                                std::string base_session_id) override {
        // Noted before the failure is returned, so the length of `asked` tells how many goal runs
        // got as far as the chat settings, including those that stop there.
        asked.push_back(base_session_id);
        if (failure) co_return Err(*failure);
        runtime::Session session;
        session.id = base_session_id;
        session.chat_settings = settings;
        co_return session;
    }
    // A valid pair by default. Tests replace the whole value to script missing, blank or half-set
    // settings.
    runtime::SessionChatSettings settings{.model = "gpt-5", .reasoning_effort = "high", .access_mode = {}, .revision = 1};
    std::optional<AppError> failure;
    std::vector<std::string> asked;
};

// Takes the place of the overlay reconciliation that would follow a settled run, so that no such
// work is started behind a test's back.
class NoOverlayReconciliation final : public session::settled_run_reconciliation::SettledRunOverlayReconciler {
public:
    void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle>, std::string,
                                                  std::optional<std::string>, std::string) override {}
};

// One turn "u1" of the session, as the active turn registry reports it.
class OneActiveTurn final : public turns::lifecycle::active_turns::ActiveCodexTurnRegistry {
public:
    explicit OneActiveTurn(std::string session) : session_(std::move(session)) {}
    std::optional<turns::lifecycle::active_turns::ActiveCodexAppServerTurn> active_codex_app_server_turn(
        std::string_view session_id) override {
        // Any other session has no active turn, so the registry vouches for just the one under
        // test. The ids given below are those in stored_result, which makes this turn the one the
        // stored answer speaks of.
        if (session_id != session_) return std::nullopt;
        turns::lifecycle::active_turns::ActiveCodexAppServerTurn turn;
        turn.thread_id = "t";
        turn.turn_id = "u1";
        return turn;
    }

private:
    std::string session_;
};

class GoalCommandsTest : public SendFixture {
protected:
    void SetUp() override {
        SendFixture::SetUp();
        shell_ = tovalo::testing::FakeShell::create(dir_.path());
        // call() sends from this window.
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        shell_->manage<platform::sql::Pool>(pool_);
        shell_->manage<db_utils::SettingsRepository>(settings_);
        shell_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        shell_->manage<db_utils::ErrorLogRepository>(std::make_shared<db_utils::ErrorLogRepository>(pool_));
        // Registered while it has no client yet. start() puts one in later, through the same
        // shared object.
        shell_->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        shell_->manage<session::mapping::CodexSessionMappingService>(mappings_);
        shell_->manage<auth::CodexAuthService>(runtimes_);
        shell_->manage<session::thread_controls::CodexThreadResolver>(threads_);
        shell_->manage<::tovalo::commands::project::sessions::SessionChatSettingsEnsurer>(chat_settings_);
        shell_->manage<session::settled_run_reconciliation::SettledRunOverlayReconciler>(
            std::make_shared<NoOverlayReconciliation>());
        // The two sessions differ only in their agent, so a refusal of the second one comes from
        // the agent and not from a missing row.
        add_session(session_, "codex");
        add_session(claude_, "claude");
        // Marks the profile of the scripted runtime as signed in.
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_profiles (profile_id, status) VALUES ($1, 'authenticated')",
                                   {layout_.runtime.storage_profile_id}));
        // The ledger's memory fallback lives outside this fixture and would carry entries from one
        // test to the next, so it is emptied here and again in TearDown.
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        // Gives up the resolver's share of the client before the base fixture takes its own parts
        // down.
        threads_->client.reset();
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        SendFixture::TearDown();
    }
    void add_session(const std::string& id, const std::string& agent) {
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, "
                                   "project_hash, created_at, updated_at, chat_agent) VALUES ($1, 'n', '/p', '/p', 'h', 1, 1, $2)",
                                   {id, agent}));
    }
    // `rules` first; then what a goal run needs of the app-server.
    void start(json rules = json::array(),
               json turns = json::array({{{"id", "u1"},
                                          {"status", "completed"},
                                          {"items", json::array({{{"id", "a1"}, {"type", "agentMessage"},
                                                                  {"text", "Shipped."}}})}}})) {
        // A test's own rules stay ahead of the general ones, so a rule narrowed by its params wins
        // for that thread. With one for the thread "none", a get for "none" is answered by it, and
        // a get for "t" falls through to the general rule below.
        json all = rules;
        // Appended one at a time, since pushing the whole array would nest it as a single rule.
        // Setting a goal replies "active" and getting one replies "complete", so an answer shows
        // which request it came from. The resume reply carries `turns`, where a goal run finds its
        // continuation turn; an empty list scripts a goal that did not start one.
        for (json r : json::array(
                 {rule("model/list", {{{"reply", model_list()}}}),
                  rule("thread/start", {{{"reply", {{"thread", {{"id", "t"}}}}}}}),
                  rule("thread/read", {{{"reply", {{"thread", {{"id", "t"}, {"path", "/h/sessions/t.jsonl"}}}}}}}),
                  rule("thread/goal/set", {{{"reply", {{"goal", goal_object("active")}}}}}),
                  rule("thread/goal/get", {{{"reply", {{"goal", goal_object("complete")}}}}}),
                  rule("thread/goal/clear", {{{"reply", {{"cleared", true}}}}}),
                  rule("thread/unload", {{{"reply", json::object()}}}),
                  {{"method", "thread/resume"}, {"actions", {{{"reply", {{"thread", {{"id", "t"}, {"turns", turns}}}}}}}}},
                  rule("thread/items/list", {{{"reply", {{"data", json::array()}}}}})})) {
            all.push_back(r);
        }
        // The scenario is laid down before the client starts. Registry and resolver then share
        // that one client, so the requests of goal runs and of the get, set and clear commands end
        // up in the same records.
        scenario(all);
        registry_->client = start_client();
        ASSERT_TRUE(registry_->client);
        threads_->client = registry_->client;
    }
    platform::shell::IpcAnswer call(const std::string& command, json args) {
        // The wait is limited to two minutes. If no answer comes, the test is marked as failed and
        // goes on with an empty answer, so callers can read the result without checking for one.
        auto answer = shell_->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {},
                                   std::chrono::milliseconds(120000));
        EXPECT_TRUE(answer) << command << " gave no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // For the commands whose errors are objects with a code and a message. Errors of a goal run
    // are plain JSON strings, and the tests compare those as text instead.
    static json error_of(const platform::shell::IpcAnswer& answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }
    // The params of the requests with this method, in the order the server received them. Records
    // of another kind, and messages without a method, are passed over.
    std::vector<json> requests(const std::string& method) {
        std::vector<json> out;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].value("method", "") == method) out.push_back(r["message"]["params"]);
        }
        return out;
    }
    json run_args(const std::string& operation_id, json more = json::object()) {
        json args = {{"appSessionId", session_}, {"operationId", operation_id}, {"objective", "ship it"}};
        // Members of `more` are added to the defaults or replace them, so {"tokenBudget", 900}
        // adds a budget while an "objective" would take the place of "ship it".
        for (auto& [k, v] : more.items()) args[k] = v;
        return args;
    }
    // Writes the entry straight to the repository, under the id exactly as given, blanks included.
    // The session is a parameter so that an entry can also be placed under the other agent's
    // session. A failed assertion here leaves this helper, not the test that called it.
    void store(const std::string& session, const std::string& operation_id, std::string status,
               std::optional<ChatSendResult> result) {
        ChatOperationLedgerEntry entry;
        entry.status = std::move(status);
        entry.result = std::move(result);
        entry.updated_at = 5;
        auto stored = chat::operation_ledger::repository::persist_operation_ledger_entry(*settings_, session, operation_id, entry);
        ASSERT_TRUE(stored) << stored.error();
    }
    std::optional<ChatOperationLedgerEntry> ledger(const std::string& operation_id) {
        auto entry = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, operation_id);
        EXPECT_TRUE(entry) << entry.error();
        // Empty both when there is no entry and when loading failed, but a failed load has already
        // marked the test as failed in the line above.
        return entry ? *entry : std::nullopt;
    }
    // The operation id inside is "g1" whatever key the result is stored under. A replay for "done"
    // that still says "g1" therefore shows that the stored answer came back untouched.
    static ChatSendResult stored_result(ChatSendStatus status) {
        ChatSendResult r;
        r.status = status;
        r.operation_id = "g1";
        r.run_id = "run-old";
        r.thread_id = "t";
        r.turn_id = "u1";
        r.accepted_at = 7;
        return r;
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::shared_ptr<ScriptedSessionMappings> mappings_ = std::make_shared<ScriptedSessionMappings>();
    std::shared_ptr<ScriptedSendRuntimes> runtimes_ = std::make_shared<ScriptedSendRuntimes>(layout_.runtime);
    std::shared_ptr<ScriptedThreads> threads_ = std::make_shared<ScriptedThreads>();
    std::shared_ptr<ScriptedChatSettings> chat_settings_ = std::make_shared<ScriptedChatSettings>();
    // New ids for each test, because chat runs are kept by free functions keyed by session,
    // outside the fixture. With a fixed id, a run left over from one test could make the next one
    // look busy.
    const std::string session_ = "s-" + utils::ids::new_v4_uuid();
    const std::string claude_ = "c-" + utils::ids::new_v4_uuid();
};

// --- get, set and clear ---

TEST_F(GoalCommandsTest, GetAnswersTheGoalOrNull) {
    // Only the thread "none" has no goal. The first call names no thread, resolves to "t" and gets
    // the general reply.
    start(json::array({{{"method", "thread/goal/get"}, {"params", {{"threadId", "none"}}},
                        {"actions", {{{"reply", {{"goal", nullptr}}}}}}}}));
    auto goal = call("codex_get_goal_command", {{"appSessionId", session_}});
    ASSERT_TRUE(goal.ok) << goal.json;
    EXPECT_EQ(goal.json, goal_text("complete")) << "the members in the goal's own order";
    auto none = call("codex_get_goal_command", {{"appSessionId", session_}, {"threadId", "none"}});
    ASSERT_TRUE(none.ok) << none.json;
    EXPECT_EQ(none.json, "null");
    // Shows that the optional thread id reaches the resolver as given, and as absent when the
    // caller left it out.
    EXPECT_EQ(threads_->asked, (std::vector<std::string>{session_ + "/-", session_ + "/none"}));
}

TEST_F(GoalCommandsTest, SetSendsOnlyWhatWasGiven) {
    start();
    // Each case pairs the arguments with the exact params expected at the server. A blank
    // objective is left out, " ship it " is trimmed, and a null argument counts as absent. For the
    // budget, clearTokenBudget true sends an explicit null, while false sends nothing at all.
    const struct {
        json args;
        json sent;
    } cases[] = {
        {{{"status", "paused"}}, {{"threadId", "t"}, {"status", "paused"}}},
        {{{"objective", "  \n "}, {"status", "usageLimited"}}, {{"threadId", "t"}, {"status", "usageLimited"}}},
        {{{"objective", " ship it "}, {"tokenBudget", 900}, {"clearTokenBudget", false}},
         {{"threadId", "t"}, {"objective", "ship it"}, {"tokenBudget", 900}}},
        {{{"clearTokenBudget", true}}, {{"threadId", "t"}, {"tokenBudget", nullptr}}},
        {{{"status", nullptr}, {"objective", nullptr}, {"tokenBudget", nullptr}, {"clearTokenBudget", nullptr}},
         {{"threadId", "t"}}},
    };
    for (const auto& c : cases) {
        json args = c.args;
        args["appSessionId"] = session_;
        auto answer = call("codex_set_goal_command", args);
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, goal_text("active"));
    }
    const auto sent = requests("thread/goal/set");
    ASSERT_EQ(sent.size(), std::size(cases));
    // The calls were made one after another, each waiting for its answer, so request i belongs to
    // case i.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], cases[i].sent) << i;

    auto both = error_of(call("codex_set_goal_command",
                              {{"appSessionId", session_}, {"tokenBudget", 5}, {"clearTokenBudget", true}}));
    EXPECT_EQ(both.value("code", ""), "INVALID_ARGUMENT_ERROR");
    EXPECT_EQ(both.value("message", ""), "Invalid argument: Provide either tokenBudget or clearTokenBudget, not both.");
    // The five successful calls each asked the resolver once, and the refused one added nothing.
    EXPECT_EQ(threads_->asked.size(), std::size(cases)) << "refused before any lookup";
}

TEST_F(GoalCommandsTest, ClearIsTrueOnlyForClearedTrue) {
    // Scripts a reply without "cleared", one where it is the text "true" and one where it is
    // false. The thread "t" matches none of these and gets the general reply, a real true.
    start(json::array({{{"method", "thread/goal/clear"}, {"params", {{"threadId", "missing"}}},
                        {"actions", {{{"reply", json::object()}}}}},
                       {{"method", "thread/goal/clear"}, {"params", {{"threadId", "text"}}},
                        {"actions", {{{"reply", {{"cleared", "true"}}}}}}},
                       {{"method", "thread/goal/clear"}, {"params", {{"threadId", "no"}}},
                        {"actions", {{{"reply", {{"cleared", false}}}}}}}}));
    const std::pair<const char*, const char*> cases[] = {{"t", "true"}, {"missing", "false"}, {"text", "false"}, {"no", "false"}};
    for (const auto& [thread, expected] : cases) {
        auto answer = call("codex_clear_goal_command", {{"appSessionId", session_}, {"threadId", thread}});
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, expected) << thread;
    }
    // The request carries the thread id and nothing else.
    EXPECT_EQ(requests("thread/goal/clear")[0], (json{{"threadId", "t"}}));
}

TEST_F(GoalCommandsTest, AnExactExternalSourceOrAFailedResolutionRefusesEveryGoalStateCommand) {
    start();
    // The lookup itself succeeds here; it is the exact source in the resolved thread that makes
    // the commands refuse.
    threads_->exact = true;
    // The arguments are valid for each command, so the refusals can only come from the thread
    // lookup.
    const std::vector<std::pair<std::string, json>> commands = {
        {"codex_get_goal_command", {{"appSessionId", session_}}},
        {"codex_set_goal_command", {{"appSessionId", session_}, {"status", "active"}}},
        {"codex_clear_goal_command", {{"appSessionId", session_}}},
    };
    for (const auto& [command, args] : commands) {
        auto error = error_of(call(command, args));
        EXPECT_EQ(error.value("code", ""), "VALIDATION_ERROR") << command;
        EXPECT_EQ(error.value("message", ""),
                  "Validation error: Goal state is unavailable for an exact external JSONL source because this "
                  "app-server operation accepts only a thread ID")
            << command;
    }
    // Switched off again so that the second round tests the failed lookup alone.
    threads_->exact = false;
    threads_->failure = AppError::validation_error("No Codex thread is attached to this chat yet.");
    for (const auto& [command, args] : commands) {
        auto error = error_of(call(command, args));
        EXPECT_EQ(error.value("message", ""), "Validation error: No Codex thread is attached to this chat yet.") << command;
    }
    // Covers both rounds: neither kind of refusal let a goal request through to the server.
    for (const char* method : {"thread/goal/get", "thread/goal/set", "thread/goal/clear"}) {
        EXPECT_TRUE(requests(method).empty()) << method;
    }
}

TEST_F(GoalCommandsTest, IllTypedArgumentsAreRefusedBeforeTheCommandRuns) {
    start();
    // A status has to match exactly, so an unknown word, a leading blank and a capital letter are
    // all refused. The other calls have a budget sent as text, a missing or numeric session id, a
    // missing operation id and a budget with a fraction.
    const std::vector<std::pair<std::string, json>> calls = {
        {"codex_set_goal_command", {{"appSessionId", session_}, {"status", "done"}}},
        {"codex_set_goal_command", {{"appSessionId", session_}, {"status", " active"}}},
        {"codex_set_goal_command", {{"appSessionId", session_}, {"status", "Active"}}},
        {"codex_set_goal_command", {{"appSessionId", session_}, {"tokenBudget", "5"}}},
        {"codex_get_goal_command", json::object()},
        {"codex_clear_goal_command", {{"appSessionId", 5}}},
        {"codex_run_goal_command", {{"appSessionId", session_}}},
        {"codex_run_goal_command", {{"appSessionId", session_}, {"operationId", "g1"}, {"tokenBudget", 1.5}}},
    };
    for (const auto& [command, args] : calls) {
        auto answer = call(command, args);
        EXPECT_FALSE(answer.ok) << command << " " << args.dump();
        // Arguments that do not parse are answered with a plain string, unlike the errors with a
        // code that the get, set and clear commands return once they run.
        EXPECT_TRUE(json::parse(answer.json).is_string()) << answer.json;
    }
    EXPECT_TRUE(threads_->asked.empty());
    EXPECT_TRUE(requests("thread/goal/set").empty());
}

// --- running a goal ---

TEST_F(GoalCommandsTest, RequestsRefusedBeforeTheLedgerIsRead) {
    start();
    // A stored answer would be returned if the ledger were read.
    store(claude_, "g1", "sent", stored_result(ChatSendStatus::Sent));
    // Both existing sessions get an entry for "g1", so a refusal of either one shows that its
    // check comes before the replay.
    store(session_, "g1", "sent", stored_result(ChatSendStatus::Sent));
    // The order of the checks is what matters here: the agent of the session, the two budget
    // arguments and the existence of the session. The arguments carry no objective, which none of
    // these refusals depends on.
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {{{"appSessionId", claude_}, {"operationId", "g1"}}, "Goals are available in Codex sessions."},
        {{{"appSessionId", session_}, {"operationId", "g1"}, {"tokenBudget", 5}, {"clearTokenBudget", true}},
         "Provide either tokenBudget or clearTokenBudget, not both."},
        {{{"appSessionId", "missing"}, {"operationId", "g1"}}, "Validation error: The chat session does not exist."},
    };
    for (const auto& c : cases) {
        auto answer = call("codex_run_goal_command", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, json(c.error).dump()) << "a plain JSON string";
    }
}

TEST_F(GoalCommandsTest, TheLedgerReplaysAnOperationAlreadyHandled) {
    start();
    // "sent" with a result: returned as it is.
    store(session_, "done", "sent", stored_result(ChatSendStatus::Sent));
    // Compared as text with the stored result, so nothing in it may be changed on the way out.
    auto sent = call("codex_run_goal_command", run_args("done"));
    ASSERT_TRUE(sent.ok) << sent.json;
    EXPECT_EQ(sent.json, chat::contracts::to_json_text(stored_result(ChatSendStatus::Sent)));

    // "sending" while its turn runs: the stored answer again.
    store(session_, "live", "sending", stored_result(ChatSendStatus::Sending));
    // The registry is installed for the whole program, so the previous one is kept and put back
    // straight after the call. That happens before the assertions, because a failing one leaves
    // the test at once and would otherwise leave the scripted turn behind for later tests.
    auto previous = turns::lifecycle::active_turns::install_active_codex_turn_registry(
        std::make_shared<OneActiveTurn>(session_));
    auto again = call("codex_run_goal_command", run_args("live"));
    turns::lifecycle::active_turns::install_active_codex_turn_registry(previous);
    ASSERT_TRUE(again.ok) << again.json;
    EXPECT_EQ(again.json, chat::contracts::to_json_text(stored_result(ChatSendStatus::Sending)));

    // Only the run is still there: refused.
    {
        // Holds a chat run for as long as this block lasts. The scripted turn is gone by now, so
        // the command sees a run without a turn to answer for it. When the block ends the run is
        // released, and the next call finds neither.
        auto run = chat::runs::registry::begin_chat_run_guard(session_);
        ASSERT_TRUE(run);
        auto busy = call("codex_run_goal_command", run_args("live"));
        EXPECT_EQ(busy.json, json("Goal run already in progress for this operation. Please wait.").dump());
    }
    // Neither: the entry is stale and a run starts afresh (here it stops at
    // the session's settings, scripted to fail).
    chat_settings_->failure = AppError::validation_error("no settings here");
    auto stale = call("codex_run_goal_command", run_args("live"));
    EXPECT_EQ(stale.json, json("Validation error: no settings here").dump());
    // One lookup in four calls: the two replays and the busy refusal were settled before the chat
    // settings were needed.
    EXPECT_EQ(chat_settings_->asked, (std::vector<std::string>{session_}));
    EXPECT_NE(platform::log::capture_peek().find(
                  fmt::format("Ignoring stale goal-run operation ledger for session '{}' op 'live'", session_)),
              std::string::npos);
    EXPECT_TRUE(requests("thread/goal/set").empty());
    EXPECT_TRUE(requests("model/list").empty());
}

TEST_F(GoalCommandsTest, ABlankOperationIdFailsOnlyAfterTheReplayCheck) {
    start();
    // Stored under two blanks. The replay check looks for the id as it was sent, so this entry is
    // found although nothing would be left of the id after trimming.
    store(session_, "  ", "sent", stored_result(ChatSendStatus::Sent));
    auto replayed = call("codex_run_goal_command", run_args("  "));
    ASSERT_TRUE(replayed.ok) << replayed.json;
    // No entry exists for this id, so the command goes on, trims it to nothing and refuses.
    auto blank = call("codex_run_goal_command", run_args(" \t"));
    EXPECT_EQ(blank.json, json("Goal run requires an operation id").dump());
}

TEST_F(GoalCommandsTest, ChatSettingsAndAccessModeAreCheckedBeforeTheSelection) {
    start();
    using runtime::SessionChatSettings;
    // The first three cases vary the stored settings: a model without an effort, a blank model,
    // and neither of the two, which counts as having no settings rather than as invalid ones. The
    // last has valid settings and a wrong access mode, which is matched with regard to case, so
    // "Read-only" is not "read-only".
    const struct {
        SessionChatSettings settings;
        json more;
        std::string error;
    } cases[] = {
        {{.model = "gpt-5", .reasoning_effort = std::nullopt, .access_mode = {}, .revision = 1}, json::object(),
         fmt::format("Invalid chat settings for session '{}': Session chat model and reasoning effort must either both "
                     "be set or both be absent",
                     session_)},
        {{.model = " ", .reasoning_effort = "high", .access_mode = {}, .revision = 1}, json::object(),
         fmt::format("Invalid chat settings for session '{}': Session chat model and reasoning effort must both be "
                     "non-blank",
                     session_)},
        {{}, json::object(), fmt::format("Session '{}' does not have chat settings.", session_)},
        {{.model = "gpt-5", .reasoning_effort = "high", .access_mode = {}, .revision = 1},
         {{"accessMode", "Read-only"}},
         "Invalid access mode 'Read-only'. Expected unrestricted, full-access, full-auto, or read-only"},
    };
    for (const auto& c : cases) {
        chat_settings_->settings = c.settings;
        auto answer = call("codex_run_goal_command", run_args("g1", c.more));
        EXPECT_EQ(answer.json, json(c.error).dump());
    }
    // The model list is where the selection starts, so its absence shows that all four refusals
    // came earlier.
    EXPECT_TRUE(requests("model/list").empty());
    EXPECT_FALSE(ledger("g1")) << "nothing recorded";
}

TEST_F(GoalCommandsTest, ABusySessionGetsTheRunRegistrysText) {
    start();
    // Occupies the session with a run that has no ledger entry for "g1". The refusal therefore
    // comes from the run registry, in its own words, and not from the ledger's check for an
    // operation already in progress.
    auto run = chat::runs::registry::begin_chat_run_guard(session_);
    ASSERT_TRUE(run);
    auto busy = call("codex_run_goal_command", run_args("g1"));
    EXPECT_EQ(busy.json, json(std::string(chat::runs::registry::kChatSendInProgress)).dump());
    EXPECT_EQ(requests("model/list").size(), 1u) << "after the selection";
    EXPECT_TRUE(requests("thread/goal/set").empty());
    // A refused run leaves no entry, so the same operation can be sent again once the session is
    // free.
    EXPECT_FALSE(ledger("g1"));
}

TEST_F(GoalCommandsTest, AGoalRunIsRecordedUnderItsTrimmedIdAndReplayedByIt) {
    start();
    // The blanks around the id are the point: the run trims them before it records anything, while
    // the replay check looks up the id as sent.
    auto first = call("codex_run_goal_command", run_args(" g1 ", {{"tokenBudget", 900}}));
    ASSERT_TRUE(first.ok) << first.json << "\n" << platform::log::capture_peek();
    const auto result = json::parse(first.json);
    EXPECT_EQ(result.value("status", ""), "sent");
    EXPECT_EQ(result.value("operationId", ""), "g1");
    EXPECT_EQ(result.value("threadId", ""), "t");
    EXPECT_EQ(result.value("turnId", ""), "u1");
    EXPECT_EQ(chat_settings_->asked, (std::vector<std::string>{session_}));
    const auto sets = requests("thread/goal/set");
    ASSERT_EQ(sets.size(), 1u);
    // The status "active" is not in the arguments; the goal run adds it to the objective and the
    // budget.
    EXPECT_EQ(sets[0], (json{{"threadId", "t"}, {"objective", "ship it"}, {"status", "active"}, {"tokenBudget", 900}}));
    auto entry = ledger("g1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, "sent");
    // Stored once, under "g1". The lookup with the blanks finds nothing, which is why the last
    // call of this test is not replayed at the start.
    EXPECT_FALSE(ledger(" g1 ")) << "recorded under the trimmed id";
    EXPECT_FALSE(chat::runs::registry::active_chat_run_id(session_)) << "the chat run is finished";

    // The trimmed id finds the first run's entry: its answer, nothing run.
    auto repeat = call("codex_run_goal_command", run_args("g1"));
    ASSERT_TRUE(repeat.ok) << repeat.json;
    EXPECT_EQ(json::parse(repeat.json), result);
    // Still one, so the repeat was answered before the settings were looked up.
    EXPECT_EQ(chat_settings_->asked.size(), 1u);
    EXPECT_EQ(requests("model/list").size(), 1u);
    // The untrimmed one does not: the admission runs again. The goal run
    // itself then finds "g1" already sent, and that committed answer wins.
    auto untrimmed = call("codex_run_goal_command", run_args(" g1 "));
    // The second lookup and the second model list show that this call passed the replay check and
    // was admitted like a new one. The single goal request checked below shows that it stopped
    // before it reached the thread's goal.
    EXPECT_EQ(chat_settings_->asked.size(), 2u);
    EXPECT_EQ(requests("model/list").size(), 2u);
    ASSERT_TRUE(untrimmed.ok) << untrimmed.json;
    EXPECT_EQ(json::parse(untrimmed.json), result);
    EXPECT_EQ(requests("thread/goal/set").size(), 1u) << "no second goal is set for a sent operation";
    EXPECT_EQ(ledger("g1")->status, "sent");
}

TEST_F(GoalCommandsTest, ASettledFailureFinishesTheRunAndARepeatRunsAfresh) {
    // The empty second argument leaves the resumed thread without turns, so the goal is set but no
    // continuation turn can be found.
    start(json::array(), json::array());
    auto failed = call("codex_run_goal_command", run_args("g2"));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, json("Active goal did not start a continuation turn.").dump());
    // The ledger keeps a "sending" entry from turning "failed" (the message
    // may have reached the agent), so the entry stays "sending" without a
    // result, and a repeat of the operation finds it stale and runs afresh.
    auto entry = ledger("g2");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, "sending");
    // A replay needs a stored result to return. Without one, and with no run or turn alive, the
    // entry has nothing to offer a repeat.
    EXPECT_FALSE(entry->result);
    EXPECT_FALSE(chat::runs::registry::active_chat_run_id(session_)) << "the chat run is finished";
    EXPECT_NE(platform::log::capture_peek().find(fmt::format(
                  "codex_run_goal_command failed for session '{}' op \"g2\": Active goal did not start a continuation "
                  "turn.",
                  session_)),
              std::string::npos)
        << platform::log::capture_peek();
    // The failed goal run unloads the thread, once, before the repeat below.
    EXPECT_EQ(requests("thread/unload").size(), 1u);

    auto again = call("codex_run_goal_command", run_args("g2"));
    EXPECT_EQ(again.json, json("Active goal did not start a continuation turn.").dump());
    // One request from each call: the repeat set the goal again instead of returning the first
    // failure from the ledger.
    EXPECT_EQ(requests("thread/goal/set").size(), 2u);
    EXPECT_NE(platform::log::capture_peek().find(
                  fmt::format("Ignoring stale goal-run operation ledger for session '{}' op 'g2'", session_)),
              std::string::npos);
}

} // namespace
} // namespace tovalo::agents::codex::commands
