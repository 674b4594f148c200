// A goal run against the scripted app-server: the refusals before anything
// is set (the permit, the selection, an exact external source, a thread still
// held by another profile's app-server), the goal set active with its token
// budget, the continuation turns that the app-server starts by itself
// followed, and the clean-up after them.
#include "agents/codex/turns/goals/goal_run.hpp"

#include "agents/codex/turns/lifecycle/recovery/rejoin_fixture.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "chat/operation_ledger/digest.hpp"

namespace tovalo::agents::codex::turns::goals {
namespace {

using namespace lifecycle::recovery::testing_support;

// The token budget in this reply is null whatever budget the test asked for, so budget checks have
// to look at the request that was received and not at the goal read back.
json goal_reply(const std::string& status) {
    return {{"goal",
             {{"threadId", "t"}, {"objective", "ship it"}, {"status", status}, {"tokenBudget", nullptr},
              {"tokensUsed", 0}, {"timeUsedSeconds", 0}, {"createdAt", 1}, {"updatedAt", 2}}}};
}
json done_turn(const std::string& id, const std::string& text) {
    return {{"id", id}, {"status", "completed"}, {"items", json::array({agent_message("a-" + id, text)})}};
}

// One scripted app-server and one session per test. A test calls start() first, because context()
// puts client_ into the permit, then run() drives one goal run to its end. Requests are afterwards
// read from the records, which build up over all runs of the test.
class GoalRunTest : public RejoinTest {
protected:
    void SetUp() override {
        RejoinTest::SetUp();
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_profiles (profile_id, status) VALUES ($1, 'authenticated')",
                                   {layout_.runtime.storage_profile_id}));
    }
    void TearDown() override {
        // The registry's entries hold shared pointers to clients, so they are dropped under the
        // registry lock before the base fixture is torn down. The lambda captures nothing and
        // takes the registry as a parameter: a coroutine keeps its parameters in its own frame,
        // while captures would die with the temporary lambda object.
        on_actor_runtime([](std::shared_ptr<ScriptedLeaseRegistry> registry) -> platform::async::Task<bool> {
            auto guard = co_await registry->servers().lock.lock();
            registry->servers().entries.clear();
            co_return true;
        }(registry_));
        RejoinTest::TearDown();
    }
    // `rules` first; then a new thread "t", the goal set and read back
    // `goal_status`, the continuation turns `turns` seen on the thread, and
    // the unload answered with `unload`.
    void start(json rules, json turns, std::string goal_status = "complete",
               json unload = json::array({{{"reply", json::object()}}})) {
        // The order matters when a test scripts a method that also has a default rule here. The
        // failed-update test passes its own "thread/goal/set" error while the default reply stays
        // in the list, and it gets its refusal only if the earlier rule is taken.
        json all = rules;
        for (json r : json::array(
                 {{{"method", "thread/start"}, {"actions", {{{"reply", {{"thread", {{"id", "t"}}}}}}}}},
                  {{"method", "thread/read"},
                   {"actions", {{{"reply", {{"thread", {{"id", "t"}, {"path", "/h/sessions/t.jsonl"}}}}}}}}},
                  {{"method", "thread/goal/set"}, {"actions", {{{"reply", goal_reply("active")}}}}},
                  {{"method", "thread/goal/get"}, {"actions", {{{"reply", goal_reply(goal_status)}}}}},
                  {{"method", "thread/unload"}, {"actions", unload}},
                  resume_turns_rule(1, std::move(turns)), empty_saved_items_rule()})) {
            all.push_back(r);
        }
        scenario(all);
        client_ = start_client();
        ASSERT_TRUE(client_);
    }
    // Builds a context that passes the checks before the goal is set: model and effort equal the
    // permit's selection, and the mapping is left at its defaults, which leads to a new thread.
    // Tests then change single fields. A run takes its context by move, permit included, so every
    // run needs a fresh one.
    GoalRunContext context() {
        GoalRunContext c;
        c.app = app_;
        c.settings = settings_;
        c.session_id = session_;
        c.run_id = run_id_;
        c.operation_id = "g1";
        c.objective = "ship it";
        c.model = "gpt-5";
        c.reasoning_effort = "high";
        c.access_mode = runtime::ChatAccessMode::FullAuto;
        send::outbox_send::selection::CodexAppServerSelectionPermit p;
        p.session_id = session_;
        p.lease = std::make_unique<app_server::registry::CodexAppServerLease>();
        p.client = client_;
        p.selection = {"gpt-5", "high"};
        c.permit.emplace(std::move(p));
        return c;
    }
    // The thread id is kept beside the outcome because execute_goal_run reports it through a
    // reference, and it can be set even when the outcome is an error.
    struct Ran {
        GoalRunOutcome outcome;
        std::optional<std::string> thread_id;
    };
    Ran run(GoalRunContext c) {
        auto accepted = std::make_shared<lifecycle::active_turns::AcceptedSteerOperations>();
        Ran ran;
        // The task writes the thread id through a reference into `ran`, so `ran` has to outlive
        // it. That holds because pumped() yields the outcome before this function returns.
        ran.outcome = pumped(run_task(std::move(c), accepted, ran.thread_id));
        return ran;
    }
    // Takes the context by value so that the coroutine frame owns it. execute_goal_run gets it as
    // an lvalue and may suspend, and a reference to the caller's context could dangle by then.
    static platform::async::Task<GoalRunOutcome> run_task(GoalRunContext c,
                                                          std::shared_ptr<lifecycle::active_turns::AcceptedSteerOperations> accepted,
                                                          std::optional<std::string>& thread_id) {
        auto outcome = co_await execute_goal_run(c, std::move(accepted), thread_id);
        co_return outcome;
    }
    // Returns the parameters of the "thread/goal/set" requests in the order they were recorded,
    // over all runs of the test so far. Other kinds of record are skipped, so a scripted reply is
    // not counted as a request.
    std::vector<json> goal_sets() {
        std::vector<json> out;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].value("method", "") == "thread/goal/set") {
                out.push_back(r["message"]["params"]);
            }
        }
        return out;
    }
    // Loading has two layers: an error, which fails the test here with its message, and an empty
    // optional for an operation without an entry. Both come back as nullopt, so callers assert the
    // result before they use it.
    std::optional<chat::contracts::ChatOperationLedgerEntry> ledger_entry(const std::string& operation_id) {
        auto entry = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, operation_id);
        EXPECT_TRUE(entry) << entry.error();
        return entry ? *entry : std::nullopt;
    }

    std::shared_ptr<CodexAppServerClient> client_;
};

TEST_F(GoalRunTest, RefusalsBeforeTheGoalIsSetSendNothingToTheAppServer) {
    start(json::array(), json::array());
    struct Case {
        std::string name;
        std::function<void(GoalRunContext&)> change;
        std::string error;
    };
    // Each case breaks one condition of an otherwise valid context. "High" against the permit's
    // "high" shows that the effort is compared with its case, and an absent model or effort counts
    // as a changed selection, not as a wildcard.
    const std::vector<Case> cases = {
        {"permit taken", [](GoalRunContext& c) { c.permit.reset(); }, std::string(kGoalRunLostPermit)},
        {"model changed", [](GoalRunContext& c) { c.model = "gpt-5-mini"; }, std::string(kGoalRunSelectionChanged)},
        {"effort changed", [](GoalRunContext& c) { c.reasoning_effort = "High"; }, std::string(kGoalRunSelectionChanged)},
        {"model absent", [](GoalRunContext& c) { c.model.reset(); }, std::string(kGoalRunSelectionChanged)},
        {"effort absent", [](GoalRunContext& c) { c.reasoning_effort.reset(); }, std::string(kGoalRunSelectionChanged)},
        {"exact external source",
         [](GoalRunContext& c) {
             // What marks this case is the rollout path. The test of a thread held elsewhere also
             // maps to an existing thread, but without a path, and gets past this check.
             c.permit->mapping.codex_thread_id = "t";
             c.permit->mapping.rollout_path = "/elsewhere/t.jsonl";
             c.permit->mapping.fresh_thread = false;
         },
         std::string(kGoalRunExactExternalSource)},
    };
    for (const auto& c : cases) {
        auto ctx = context();
        c.change(ctx);
        auto ran = run(std::move(ctx));
        ASSERT_FALSE(ran.outcome) << c.name;
        EXPECT_EQ(ran.outcome.error(), c.error) << c.name;
        EXPECT_FALSE(ran.thread_id) << c.name;
    }
    // Counted once after the loop, since all six runs talk to the same server and a request from
    // any one of them would show. "thread/read" is not in the list, so this test makes no claim
    // about it.
    for (const char* method : {"thread/start", "thread/resume", "thread/goal/set", "thread/unload"}) {
        EXPECT_EQ(received_count(method), 0) << method;
    }
    // The run recorded its operation as sending before it was refused.
    auto entry = ledger_entry("g1");
    ASSERT_TRUE(entry);
    // The refusal leaves the status as it was: execute_goal_run does not mark the entry as failed.
    EXPECT_EQ(entry->status, "sending");
}

TEST_F(GoalRunTest, AThreadStillHeldByAnotherProfilesAppServerIsRefused) {
    start(json::array({spawn_rule(2, "thread/unload", json(),
                                  json::array({{{"error", {{"code", -32603}, {"message", "thread busy"}}}}}))}),
          json::array());
    // A second client, whose scripted unload fails. Its entry in the registry under its own
    // runtime pair is what lets the run find it as a possible holder of the thread.
    auto other = start_client();
    ASSERT_TRUE(other);
    on_actor_runtime([](std::shared_ptr<ScriptedLeaseRegistry> registry,
                        std::shared_ptr<CodexAppServerClient> client) -> platform::async::Task<bool> {
        auto guard = co_await registry->servers().lock.lock();
        registry->servers().entries[client->runtime().pair()] = app_server::registry::RegisteredCodexAppServer{client, 0, false};
        co_return true;
    }(registry_, other));
    auto ctx = context();
    // The mapping has to name an existing thread. With the default mapping the run would open a
    // new one, and the other app-server could not be holding it.
    ctx.permit->mapping.codex_thread_id = "t";
    ctx.permit->mapping.fresh_thread = false;
    auto ran = run(std::move(ctx));
    ASSERT_FALSE(ran.outcome);
    // rfind with position 0 can match only at the start, so this is a prefix check. The server's
    // own message comes later in the text and is looked for separately.
    EXPECT_EQ(ran.outcome.error().rfind("The task is still finishing in another Codex profile. Retry after it settles: "
                                        "External service error: The previous subscription is still using Codex thread 't'",
                                        0),
              0u)
        << ran.outcome.error();
    EXPECT_NE(ran.outcome.error().find("thread busy"), std::string::npos);
    EXPECT_EQ(received_count("thread/goal/set"), 0);
}

TEST_F(GoalRunTest, TheGoalIsSetActiveWithTheTokenBudgetAsAskedAndItsTurnIsTheResult) {
    start(json::array(), json::array({done_turn("u1", "Shipped.")}));
    // The three requests give three different messages: keep() leaves the key out, set(5000) sends
    // 5000 and clear() sends an explicit null. An optional holding json(nullptr) is not empty,
    // which keeps "send null" apart from "send nothing".
    const struct {
        TokenBudgetRequest budget;
        std::optional<json> sent;  // none: "tokenBudget" left out
    } cases[] = {
        {TokenBudgetRequest::keep(), std::nullopt},
        {TokenBudgetRequest::set(5000), json(5000)},
        {TokenBudgetRequest::clear(), json(nullptr)},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto ctx = context();
        // Each run gets its own ledger entry, "g1" to "g3", so the entry checked at the end
        // belongs to the first run alone.
        ctx.operation_id = "g" + std::to_string(++n);
        ctx.token_budget = c.budget;
        // The padding tells two uses of the objective apart: the app-server must get the trimmed
        // "ship it", while the ledger digest is taken over the text with its spaces.
        ctx.objective = "  ship it  ";
        auto ran = run(std::move(ctx));
        ASSERT_TRUE(ran.outcome) << ran.outcome.error() << "\n" << log();
        EXPECT_EQ(ran.outcome->first.thread_id, "t");
        EXPECT_EQ(ran.outcome->first.turn_id, "u1");
        EXPECT_EQ(ran.outcome->second, "/p") << "the session's project directory";
        EXPECT_EQ(ran.thread_id, "t");
    }
    const auto sets = goal_sets();
    ASSERT_EQ(sets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sets[i].value("threadId", ""), "t");
        EXPECT_EQ(sets[i].value("status", ""), "active");
        EXPECT_EQ(sets[i].value("objective", ""), "ship it");
        EXPECT_EQ(sets[i].contains("tokenBudget"), cases[i].sent.has_value()) << sets[i].dump();
        if (cases[i].sent) EXPECT_EQ(sets[i]["tokenBudget"], *cases[i].sent);
    }
    // The run opened a new thread with its settings, linked it, and let go of it.
    EXPECT_EQ(received_count("thread/start", {{"model", "gpt-5"}}), 3);
    EXPECT_EQ(received_count("turn/start"), 0) << "a goal run starts no turn itself";
    EXPECT_EQ(received_count("thread/unload", {{"threadId", "t"}}), 3);
    auto link = settings_->get_codex_session_link(session_);
    ASSERT_TRUE(link && *link);
    EXPECT_EQ((*link)->codex_thread_id, "t");
    // The owner entry must be gone after a run, or the next run on the same thread would meet a
    // leftover claim.
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("t"));

    auto entry = ledger_entry("g1");
    ASSERT_TRUE(entry);
    // Even a successful run leaves the status at "sending". What it adds is the result with the
    // turn id and the time of acceptance.
    EXPECT_EQ(entry->status, "sending");
    ASSERT_TRUE(entry->result);
    EXPECT_EQ(entry->result->turn_id, "u1");
    // A missing time becomes 0 through value_or and fails the check as well.
    EXPECT_GE(entry->result->accepted_at.value_or(0), 1'700'000'000'000) << "the runtime's clock";
    EXPECT_EQ(entry->admission_input_digest,
              chat::operation_ledger::digest::canonical_chat_input_digest_with_attachments("  ship it  ", {}));
}

TEST_F(GoalRunTest, AContinuationTurnStillRunningIsFollowedToItsEnd) {
    const json running = {{"id", "u2"}, {"status", "inProgress"}, {"items", json::array()}};
    // The first read of the thread finds the continuation still streaming; later ones find it settled.
    json streaming = resume_turns_rule(1, json::array({done_turn("u1", "One."), running}),
                                       json::array({delta("u2", "Tw"), delta("u2", "o."), turn_completed("u2", "completed")}));
    // The streaming rule stands before the default one and answers a single time. The next read
    // then falls through to the rule from start(), where u2 is completed with "Two.", the same
    // text as the deltas "Tw" and "o." joined.
    streaming["uses"] = 1;
    start(json::array({streaming}), json::array({done_turn("u1", "One."), done_turn("u2", "Two.")}));
    auto ctx = context();
    ctx.objective.reset();
    auto ran = run(std::move(ctx));
    ASSERT_TRUE(ran.outcome) << ran.outcome.error() << "\n" << log();
    // With two turns on the thread, the result is the last one, u2, and not the u1 that had
    // already completed.
    EXPECT_EQ(ran.outcome->first.turn_id, "u2");
    EXPECT_FALSE(lifecycle::active_turns::active_codex_app_server_turn(session_));
    const auto sets = goal_sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_FALSE(sets[0].contains("objective"));
    auto entry = ledger_entry("g1");
    ASSERT_TRUE(entry && entry->result);
    EXPECT_EQ(entry->result->turn_id, "u2");
    EXPECT_FALSE(entry->admission_input_digest) << "no objective, no digest";
}

TEST_F(GoalRunTest, AGoalThatStartsNoTurnFailsAfterTheThreadIsUnloaded) {
    start(json::array(), json::array());
    auto ran = run(context());
    ASSERT_FALSE(ran.outcome);
    EXPECT_EQ(ran.outcome.error(), kGoalRunStartedNoTurn);
    // The goal itself reads back as "complete" here, so the failure comes from the empty list of
    // turns and not from the goal's status.
    EXPECT_EQ(ran.thread_id, "t") << "the caller learns the thread although the run failed";
    EXPECT_EQ(received_count("thread/unload", {{"threadId", "t"}}), 1);
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("t"));
}

TEST_F(GoalRunTest, AFailedUnloadIsOnlyLogged) {
    // The unload is answered with an error after the turn has settled. The run's result must
    // survive it, and the error may show up only in the log.
    start(json::array(), json::array({done_turn("u1", "Shipped.")}), "complete",
          json::array({{{"error", {{"code", -32603}, {"message", "unload refused"}}}}}));
    auto ran = run(context());
    ASSERT_TRUE(ran.outcome) << ran.outcome.error();
    EXPECT_EQ(ran.outcome->first.turn_id, "u1");
    const auto logged = log();
    EXPECT_NE(logged.find(fmt::format("Failed to unload Codex goal thread 't' after run '{}': ", run_id_)),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("unload refused"), std::string::npos);
}

TEST_F(GoalRunTest, AFailedGoalUpdateReleasesTheThreadOwner) {
    start(json::array({{{"method", "thread/goal/set"},
                        {"actions", {{{"error", {{"code", -32600}, {"message", "goals feature is disabled"}}}}}}}}),
          json::array());
    auto ran = run(context());
    ASSERT_FALSE(ran.outcome);
    EXPECT_NE(ran.outcome.error().find("goals feature is disabled"), std::string::npos) << ran.outcome.error();
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("t"));
    // The run stops at the refused update and never goes on to look for continuation turns, yet it
    // still has to give up its claim on the thread.
    EXPECT_EQ(received_count("thread/resume"), 0);
}

} // namespace
} // namespace tovalo::agents::codex::turns::goals
