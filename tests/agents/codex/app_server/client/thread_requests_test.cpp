// Thread, goal, model and settings requests of the client against the scripted
// fake app-server: what goes on the wire and how the answers are read.
#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/options.hpp"
#include "runtime/chat_model_option.hpp"

namespace tovalo::agents::codex::app_server {
namespace {

using namespace testing_support;
using client::conversation::threads::CodexThreadHistoryMode;
using types::goals_and_access::CodexAppServerThreadGoal;
using types::goals_and_access::CodexAppServerThreadGoalStatus;

// Runs client calls against canned answers and checks both sides: the value or error text the
// caller gets, and the params the fake recorded. Each test writes its scenario before starting the
// client, because the handshake is answered from it, then awaits the calls on the actor's runtime
// and reads the record. Rules tied to particular params are listed ahead of the general rule for
// the same method. The helpers turn results into text and build rules, so that most tests are
// tables of cases.
template <class T>
std::string error_text(const Result<T>& r) {
    return r ? std::string("(success)") : r.error().to_string();
}

// The innermost braces are the pair and the next ones the object around it. With one pair fewer,
// nlohmann would build the array ["reply", ...] instead of an object.
json reply(json result) { return json::array({{{"reply", std::move(result)}}}); }
// Ties the answer to one thread, so a test can give each thread its own. The rule names just the
// thread id, although requests carry further members such as "includeTurns".
json on_thread(std::string method, std::string thread_id, json actions) {
    return {{"method", std::move(method)}, {"params", {{"threadId", std::move(thread_id)}}}, {"actions", std::move(actions)}};
}

// A complete, valid goal. Tests spoil copies of it, and as an answer it returns the same values
// whatever the request asked for.
json goal_json() {
    return {{"threadId", "t"},      {"objective", "ship"}, {"status", "active"}, {"tokenBudget", 500},
            {"tokensUsed", 12},     {"timeUsedSeconds", 3}, {"createdAt", 10},   {"updatedAt", 11}};
}

class ClientThreadRequests : public FakeClientTest {
protected:
    // The params of every message the fake read with `method`, once `count` arrived.
    std::vector<json> sent(const std::string& method, std::size_t count = 1) {
        std::vector<json> out;
        // The predicate ignores the message it is handed and counts the whole record afresh, which
        // makes a wait for one message into a wait for `count`. If too few arrive in time, the
        // shorter list is returned, so a test that needs an exact number checks the size itself.
        auto seen = received_until([&](const json&) {
            std::size_t n = 0;
            for (const json& r : records()) {
                if (r["kind"] == "received" && r["message"].value("method", "") == method) ++n;
            }
            return n >= count;
        });
        for (const json& m : seen) {
            // A message without params gives null here, so it still takes its place in the order.
            if (m.value("method", "") == method) out.push_back(m.value("params", json()));
        }
        return out;
    }
    std::vector<std::string> methods_sent() {
        std::vector<std::string> out;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].contains("method")) out.push_back(r["message"]["method"]);
        }
        return out;
    }
};

TEST_F(ClientThreadRequests, HistoryModeReadsLegacyForMissingOrOddValuesAndRefusesUnknownNames) {
    struct Case {
        std::string thread;
        json thread_object;
        std::string expected; // mode or error text
    };
    // A value of the wrong type reads like a missing one, but a string has to be a known name,
    // spelled exactly: 2 gives legacy, while "Paginated" with a capital is an error that names the
    // thread.
    const std::vector<Case> cases{
        {"missing", {{"id", "missing"}}, "legacy"},
        {"number", {{"id", "number"}, {"historyMode", 2}}, "legacy"},
        {"legacy", {{"id", "legacy"}, {"historyMode", "legacy"}}, "legacy"},
        {"paged", {{"id", "paged"}, {"historyMode", "paginated"}}, "paginated"},
        {"capital", {{"id", "capital"}, {"historyMode", "Paginated"}},
         "Compatibility error: Codex thread 'capital' uses unsupported history mode 'Paginated'"},
    };
    json rules = json::array();
    for (const auto& c : cases) rules.push_back(on_thread("thread/read", c.thread, reply({{"thread", c.thread_object}})));
    // The answer lacks the thread altogether, which `read_thread` must report as an error of the
    // service.
    rules.push_back(on_thread("thread/read", "none", reply(json::object())));
    scenario(rules);
    auto client = start_client();
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        auto mode = on_actor_runtime(client->thread_history_mode(c.thread));
        const std::string got = !mode ? mode.error().to_string()
                                      : (*mode == CodexThreadHistoryMode::Legacy ? "legacy" : "paginated");
        EXPECT_EQ(got, c.expected) << c.thread;
    }
    // The cases are asked in order, so the first message belongs to "missing". Finding the mode
    // does not ask for the turns.
    EXPECT_EQ(sent("thread/read").front(), (json{{"threadId", "missing"}, {"includeTurns", false}}));
    EXPECT_EQ(error_text(on_actor_runtime(client->read_thread("none", true))),
              "External service error: thread/read returned no thread");
}

TEST_F(ClientThreadRequests, ExactPathReadChecksPathsFirstAndTheThreadItGetsBack) {
    // The returned id is compared as it stands: " spaced " does not pass for "spaced", unlike the
    // many texts elsewhere that are trimmed first.
    scenario(json::array({on_thread("thread/source/read", "spaced", reply({{"thread", {{"id", " spaced "}}}})),
                          on_thread("thread/source/read", "same", reply({{"thread", {{"id", "same"}, {"x", 1}}}})),
                          on_thread("thread/source/read", "empty", reply(json::object()))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    // The main path and the first source are absolute, so this shows that a single relative source
    // is enough to refuse the read.
    std::vector<db_utils::CodexHistorySource> relative{{"r1", "/abs/one.jsonl"}, {"r2", "two.jsonl"}};
    EXPECT_EQ(error_text(on_actor_runtime(client->read_thread_at_path("same", "/abs/main.jsonl", relative))),
              "Validation error: Exact-path thread read requires absolute JSONL paths");
    EXPECT_EQ(error_text(on_actor_runtime(client->read_thread_at_path("same", "main.jsonl", {}))),
              "Validation error: Exact-path thread read requires absolute JSONL paths");

    EXPECT_EQ(error_text(on_actor_runtime(client->read_thread_at_path("spaced", "/abs/main.jsonl", {}))),
              "External service error: thread/source/read returned a different thread for the named JSONL source");
    EXPECT_EQ(error_text(on_actor_runtime(client->read_thread_at_path("empty", "/abs/main.jsonl", {}))),
              "External service error: thread/source/read returned no thread");
    std::vector<db_utils::CodexHistorySource> sources{{"r1", "/abs/one.jsonl"}};
    auto read = on_actor_runtime(client->read_thread_at_path("same", "/abs/main.jsonl", sources));
    ASSERT_TRUE(read) << read.error().to_string();
    // The caller gets the thread object without its wrapper, and a member the client does not
    // know, "x", survives.
    EXPECT_EQ(*read, (json{{"id", "same"}, {"x", 1}}));
    // The refused reads sent nothing.
    auto reads = sent("thread/source/read", 3);
    // Five calls were made and two of them were refused before sending. The size is asserted
    // before `back()`, which needs a list that is not empty.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads.back(), (json{{"threadId", "same"},
                                  {"path", "/abs/main.jsonl"},
                                  {"historySources", json::array({{{"rolloutId", "r1"}, {"path", "/abs/one.jsonl"}}})}}));
}

TEST_F(ClientThreadRequests, StartThreadAsksForPaginatedHistoryAndSendsConfigOnlyWhenGiven) {
    // The first rule is for the one request with the broken directory; its numeric id 5 has to be
    // refused, not turned into text.
    scenario(json::array({{{"method", "thread/start"}, {"params", {{"cwd", "/broken"}}}, {"actions", reply({{"thread", {{"id", 5}}}})}},
                          rule("thread/start", reply({{"thread", {{"id", "new-thread"}}}}))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    options::CodexAppServerRequestOptions request;
    request.model = "gpt";
    auto plain = on_actor_runtime(client->start_thread(request));
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(*plain, "new-thread");
    auto configured = on_actor_runtime(client->start_thread_with_config(request, json{{"k", "v"}}));
    ASSERT_TRUE(configured) << configured.error().to_string();
    // Set after the first two starts, which must reach the general rule; `request` is reused, so
    // the order of these calls counts.
    request.cwd = "/broken";
    EXPECT_EQ(error_text(on_actor_runtime(client->start_thread(request))),
              "External service error: thread/start returned no thread id");

    // The third start is recorded too, but the checks concern the first two: index 0 is the plain
    // start, index 1 the one with a config.
    auto starts = sent("thread/start", 2);
    EXPECT_EQ(starts[0]["experimentalRawEvents"], false);
    EXPECT_EQ(starts[0]["historyMode"], "paginated");
    EXPECT_EQ(starts[0]["model"], "gpt");
    // The key has to be absent; a null config would fail this.
    EXPECT_FALSE(starts[0].contains("config"));
    EXPECT_EQ(starts[1]["config"], (json{{"k", "v"}}));
    EXPECT_EQ(starts[1]["experimentalRawEvents"], false);
    EXPECT_EQ(starts[1]["historyMode"], "paginated");
}

TEST_F(ClientThreadRequests, OnlyASuccessfulUnloadDropsTheCachedSettings) {
    scenario(json::array({on_thread("thread/unload", "kept", json::array({{{"error", {{"code", -1}, {"message", "no"}}}}})),
                          on_thread("thread/unload", "dropped", reply(json::object()))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    // No turn runs in this test, so the caches are filled by hand through the client's shared
    // state.
    auto& publishers = client->shared().publishers;
    for (std::string thread : {"kept", "dropped"}) {
        publishers.thread_settings->put(thread, {"gpt", "high", false, std::nullopt});
        // Turn settings are keyed by thread and turn together, so an unload has to find them by
        // the thread half of the key.
        publishers.turn_settings->put({thread, "turn"}, {"gpt", "high", false, std::nullopt});
    }
    EXPECT_FALSE(on_actor_runtime(client->unload_thread("kept")));
    EXPECT_TRUE(on_actor_runtime(client->unload_thread("dropped")));
    // The refused unload leaves both caches as they were, and the accepted one clears both, for
    // its own thread alone.
    EXPECT_TRUE(publishers.thread_settings->get("kept"));
    EXPECT_TRUE(publishers.turn_settings->get({"kept", "turn"}));
    EXPECT_FALSE(publishers.thread_settings->get("dropped"));
    EXPECT_FALSE(publishers.turn_settings->get({"dropped", "turn"}));
    EXPECT_EQ(sent("thread/unload", 2).back(), (json{{"threadId", "dropped"}}));
}

TEST_F(ClientThreadRequests, RevertTakesTheLatestFinishedTurnAndForgivesAnUnknownThread) {
    const json not_found = {{"code", -32600}, {"message", "gone"}, {"data", {{"code", "threadNotFound"}}}};
    // Resuming "gone" fails, and every other thread falls to the general rule. That rule answers
    // with the id "x" for all of them, so a revert does not depend on the resumed id matching.
    json rules = json::array({on_thread("thread/resume", "gone", json::array({{{"error", not_found}}})),
                              rule("thread/resume", reply({{"thread", {{"id", "x"}}}}))});
    struct Case {
        std::string thread;
        json turns;
        std::string expected;
    };
    // A turn still in progress blocks the revert, and an empty list reads the same as a missing
    // one. A blank id counts as none, but a usable one is kept untrimmed, which is why " u1" keeps
    // its leading space in the result and on the wire.
    const std::vector<Case> cases{
        {"running", {{"data", {{{"id", "u2"}, {"status", "inProgress"}}}}},
         "Validation error: Wait for the current turn to stop before editing it"},
        {"empty", {{"data", json::array()}}, "Invalid response: No turn is available to edit"},
        {"nodata", json::object(), "Invalid response: No turn is available to edit"},
        {"blank", {{"data", {{{"id", "  "}, {"status", "completed"}}}}}, "Invalid response: Latest turn has no ID"},
        {"done", {{"data", {{{"id", " u1"}, {"status", "completed"}}}}}, "reverted ' u1'"},
    };
    for (const auto& c : cases) rules.push_back(on_thread("thread/turns/list", c.thread, reply(c.turns)));
    rules.push_back(rule("thread/revert", reply(json::object())));
    scenario(rules);
    auto client = start_client();
    ASSERT_TRUE(client);

    auto gone = on_actor_runtime(client->revert_latest_turn("gone"));
    ASSERT_TRUE(gone) << gone.error().to_string();
    // Success on the outside, nothing inside: an unknown thread is no error, there was just no
    // turn to revert.
    EXPECT_FALSE(*gone);
    for (const auto& c : cases) {
        auto reverted = on_actor_runtime(client->revert_latest_turn(c.thread));
        const std::string got = !reverted ? reverted.error().to_string()
                                          : "reverted '" + reverted->value_or("(none)") + "'";
        EXPECT_EQ(got, c.expected) << c.thread;
    }
    auto reverts = sent("thread/revert");
    ASSERT_EQ(reverts.size(), 1u) << "only the finished turn is reverted";
    EXPECT_EQ(reverts[0], (json{{"threadId", "done"}, {"beforeTurnId", " u1"}}));
    // The last case was "done", so the last resume and the last listing belong to it. One entry in
    // descending order is the newest turn alone.
    EXPECT_EQ(sent("thread/resume").back(), (json{{"threadId", "done"}, {"excludeTurns", true}}));
    EXPECT_EQ(sent("thread/turns/list").back(), (json{{"threadId", "done"}, {"limit", 1}, {"sortDirection", "desc"}}));
}

TEST_F(ClientThreadRequests, RootThreadWalksParentsAndStopsAtCyclesAndDepth) {
    // A names B with blanks around it and B names A. The walk reaches B only if the parent id is
    // trimmed, then comes back to A and reports the cycle there.
    json rules = json::array({on_thread("thread/read", "A", reply({{"thread", {{"id", "A"}, {"parentThreadId", " B "}}}})),
                              on_thread("thread/read", "B", reply({{"thread", {{"id", "B"}, {"parentThreadId", "A"}}}}))});
    // Two chains of 16 threads: in the first the 16th still has a parent.
    for (std::string chain : {"deep", "edge"}) {
        // Both chains link 1 to 2 and so on up to 16. The thread deep16 still names deep17, which
        // has no rule, so the walk must give up on depth; edge16 has a blank parent, which counts
        // as none and makes it the root.
        for (int i = 1; i <= 16; ++i) {
            json thread = {{"id", chain + std::to_string(i)}};
            if (i < 16 || chain == "deep") thread["parentThreadId"] = chain + std::to_string(i + 1);
            if (i == 16 && chain == "edge") thread["parentThreadId"] = "   ";
            rules.push_back(on_thread("thread/read", chain + std::to_string(i), reply({{"thread", thread}})));
        }
    }
    scenario(rules);
    auto client = start_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(error_text(on_actor_runtime(client->root_thread_id_for_direct_input("A"))),
              "Validation error: Codex thread ancestry contains a cycle at 'A'");
    // The message names the thread the caller asked about, not the one where the walk stopped.
    EXPECT_EQ(error_text(on_actor_runtime(client->root_thread_id_for_direct_input("deep1"))),
              "External service error: Codex thread ancestry exceeded the supported depth for 'deep1'");
    auto root = on_actor_runtime(client->root_thread_id_for_direct_input("edge1"));
    ASSERT_TRUE(root) << root.error().to_string();
    // Fifteen steps up from edge1, the longest chain in this test that is still accepted.
    EXPECT_EQ(*root, "edge16");
}

TEST_F(ClientThreadRequests, GoalsReadLenientlyWhereAllowedAndSendOnlyWhatChanges) {
    // Reading tolerates a goal without a budget and with an unknown member, but not a status in
    // the wrong case, such as "Active" below.
    json no_budget = goal_json();
    no_budget.erase("tokenBudget");
    no_budget["futureField"] = true;
    json bad_status = goal_json();
    bad_status["status"] = "Active";
    scenario(json::array({on_thread("thread/goal/get", "none", reply({{"goal", nullptr}})),
                          on_thread("thread/goal/get", "lean", reply({{"goal", no_budget}})),
                          on_thread("thread/goal/get", "bad", reply({{"goal", bad_status}})),
                          on_thread("thread/goal/set", "null", reply({{"goal", nullptr}})),
                          on_thread("thread/goal/set", "missing", reply(json::object())),
                          rule("thread/goal/set", reply({{"goal", goal_json()}}))}));
    auto client = start_client();
    ASSERT_TRUE(client);

    auto none = on_actor_runtime(client->get_thread_goal("none"));
    ASSERT_TRUE(none) << none.error().to_string();
    // For a get, a null goal means that the thread has none, which is a success. The same null in
    // the answer to a set is an invalid goal, and a missing member is reported as no goal.
    EXPECT_FALSE(*none);
    auto lean = on_actor_runtime(client->get_thread_goal("lean"));
    ASSERT_TRUE(lean && *lean) << error_text(lean);
    EXPECT_FALSE((*lean)->token_budget);
    EXPECT_TRUE(types::goals_and_access::write_thread_goal(**lean)["tokenBudget"].is_null());
    EXPECT_TRUE(error_text(on_actor_runtime(client->get_thread_goal("bad")))
                    .starts_with("External service error: thread/goal/get returned invalid goal: "));

    EXPECT_TRUE(error_text(on_actor_runtime(client->set_thread_goal("null", std::nullopt, std::nullopt, std::nullopt)))
                    .starts_with("External service error: thread/goal/set returned invalid goal: "));
    EXPECT_EQ(error_text(on_actor_runtime(client->set_thread_goal("missing", std::nullopt, std::nullopt, std::nullopt))),
              "External service error: thread/goal/set returned no goal");

    struct Case {
        std::optional<std::string> objective;
        std::optional<CodexAppServerThreadGoalStatus> status;
        // Two levels for three wishes: an empty outer value leaves the budget out of the request,
        // an empty inner one sends null, and a number is sent as it is, 0 included.
        std::optional<std::optional<std::int64_t>> budget;
        json params;
    };
    // The blank objective is dropped, so the first request carries just the thread id. In the
    // second the objective is trimmed and the budget goes out as null, because the inner optional
    // is the empty one.
    const std::vector<Case> cases{
        {"   ", std::nullopt, std::nullopt, {{"threadId", "t"}}},
        {" ship it ", CodexAppServerThreadGoalStatus::UsageLimited, std::optional<std::int64_t>(),
         {{"threadId", "t"}, {"objective", "ship it"}, {"status", "usageLimited"}, {"tokenBudget", nullptr}}},
        {std::nullopt, std::nullopt, std::optional<std::int64_t>(0), {{"threadId", "t"}, {"tokenBudget", 0}}},
    };
    for (const auto& c : cases) {
        auto set = on_actor_runtime(client->set_thread_goal("t", c.objective, c.status, c.budget));
        ASSERT_TRUE(set) << set.error().to_string();
        // The result comes from the answer, not from the request: `goal_json` says 500 whichever
        // budget was sent.
        EXPECT_EQ(set->token_budget, 500);
    }
    // The "null" and "missing" calls above were recorded first, so case i sits at index 2 + i.
    auto sets = sent("thread/goal/set", 2 + cases.size());
    ASSERT_EQ(sets.size(), 2 + cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sets[2 + i], cases[i].params) << i;
}

TEST_F(ClientThreadRequests, ModelListKeepsUsableEntriesAndSettingsAndLimitsGoAsPlainRequests) {
    // Of these five entries two are usable. The first has no "model" and falls back to its id; the
    // second is trimmed and loses its blank display name. The others are dropped: efforts given as
    // plain strings, a blank default effort, and a "model" that is the number 3, for which the
    // usable id "typed" does not step in.
    json data = json::array({
        {{"id", "by-id"}, {"supportedReasoningEfforts", json::array()}, {"defaultReasoningEffort", "low"}},
        {{"model", " full "},
         {"supportedReasoningEfforts", {{{"reasoningEffort", " low "}}, {{"reasoningEffort", "high"}}}},
         {"defaultReasoningEffort", "high"},
         {"isDefault", true},
         {"displayName", "  "},
         {"description", " Fast "}},
        {{"model", "strings"}, {"supportedReasoningEfforts", {"low"}}, {"defaultReasoningEffort", "low"}},
        {{"model", "blank-default"}, {"supportedReasoningEfforts", json::array()}, {"defaultReasoningEffort", " "}},
        {{"model", 3}, {"id", "typed"}, {"supportedReasoningEfforts", json::array()}, {"defaultReasoningEffort", "low"}},
    });
    scenario(json::array({{{"method", "model/list"}, {"spawn", 1}, {"actions", reply({{"data", data}})}},
                          rule("thread/settings/update", reply({{"ignored", true}})),
                          rule("account/rateLimits/read", reply({{"rateLimits", {{"primary", 1}}}}))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto models = on_actor_runtime(client->list_models());
    ASSERT_TRUE(models) << models.error().to_string();
    ASSERT_EQ(models->size(), 2u);
    // Members absent from the entry get plain defaults: not the default model, and neither display
    // name nor description.
    EXPECT_EQ((*models)[0], (runtime::ChatModelOption{"by-id", {}, "low", false, std::nullopt, std::nullopt}));
    EXPECT_EQ((*models)[1], (runtime::ChatModelOption{"full", {"low", "high"}, "high", true, std::nullopt, "Fast"}));
    EXPECT_EQ(sent("model/list").front(), (json{{"includeHidden", false}}));

    options::CodexAppServerThreadSettingsUpdate update;
    update.model = "gpt";
    update.effort = "high";
    // The answer holds nothing the client needs, and the update still succeeds. The thread id goes
    // out with its blanks, and options left unset are missing from the params.
    EXPECT_TRUE(on_actor_runtime(client->update_thread_settings(" t ", update)));
    EXPECT_EQ(sent("thread/settings/update").front(), (json{{"threadId", " t "}, {"model", "gpt"}, {"effort", "high"}}));

    auto limits = on_actor_runtime(client->read_account_rate_limits());
    ASSERT_TRUE(limits) << limits.error().to_string();
    // Here the whole answer is handed over, with its "rateLimits" wrapper still on.
    EXPECT_EQ(*limits, (json{{"rateLimits", {{"primary", 1}}}}));
}

TEST_F(ClientThreadRequests, AModelListWithoutDataIsEmpty) {
    // An answer without "data" gives an empty list, not an error, unlike a thread read whose
    // answer lacks its thread.
    scenario(json::array({rule("model/list", reply({{"other", 1}}))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto models = on_actor_runtime(client->list_models());
    ASSERT_TRUE(models) << models.error().to_string();
    EXPECT_TRUE(models->empty());
}

} // namespace
} // namespace tovalo::agents::codex::app_server
