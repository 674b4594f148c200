// The parts of a Claude run that speak to a scripted host and read the saved
// transcript: claims of operations an earlier run started, the delivery proof's
// transcript checks, building the turn, the desktop tool calls and a private
// worker's settings.
#include "agents/claude/history/history_host_fixture.hpp"

#include "agents/claude/run/app_tools.hpp"
#include "agents/claude/run/delivery.hpp"
#include "agents/claude/run/registry.hpp"
#include "agents/claude/run/turn/joined.hpp"
#include "agents/claude/run/turn/turn.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "platform/async/runtime.hpp"
#include "runtime/session.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run {
namespace {

using chat::send::ChatSendError;
using nlohmann::json;
using namespace std::chrono_literals;

// Fixture for tests that start scripted hosts of their own. The base fixture supplies the session,
// the app, the database pool and the helpers that write the scenario and read back the requests
// the host received.
class ClaudeRunHost : public history::ClaudeHistoryHost {
protected:
    void TearDown() override {
        // The shutdowns are awaited while the base fixture is still standing. Tearing the base
        // down first would take away what the hosts and the wait depend on.
        for (auto& host : hosts) (void)await(host->shutdown());
        ClaudeHistoryHost::TearDown();
    }
    std::shared_ptr<runtime::process::ClaudeHost> spawn_host() {
        auto paths = runtime::paths::ClaudePaths::resolve(*app);
        EXPECT_TRUE(paths);
        auto spawned =
            await(runtime::process::ClaudeHost::spawn(*paths, runtime::accounts::ClaudeHome::default_home(), options()));
        EXPECT_TRUE(spawned) << spawned.error().to_string();
        // The list shares ownership with the caller, so a host that a test moves into a proof or a
        // turn can still be shut down in TearDown.
        hosts.push_back(spawned->host);
        return spawned->host;
    }
    // The operation id defaults to "op-1", the id that the ledger assertions look up. The run id
    // has no default because the claim tests need it to differ from the run that claimed first.
    chat::send::ChatSendRequest request(const std::string& run_id, const std::string& operation_id = "op-1") {
        chat::send::ChatSendRequest r;
        r.session_id = session;
        r.operation_id = operation_id;
        r.run_id = run_id;
        r.prompt_text = "Hello";
        // An engaged but empty list: the request says it has no attachments rather than leaving
        // the field unset.
        r.attachments = std::vector<json>{};
        r.app = app;
        r.settings = app->try_state<db_utils::SettingsRepository>();
        return r;
    }
    // An operation an earlier run claimed.
    void earlier_claim(const std::string& operation_id, const std::string& message_id, const std::string& run_id) {
        // The row is written directly and no ledger entry goes with it. That is why a test whose
        // claim is refused can still expect the ledger to hold nothing for the operation.
        exec("INSERT INTO claude_operations (app_session_id, operation_id, native_message_id, run_id, display_text, "
             "attachments, created_at) VALUES ($1, $2, $3, $4, 'Hello', '[]', 5)",
             {session, operation_id, message_id, run_id});
    }
    // A failed query, a missing row and a null run id all come back as none, so comparing the
    // result with an expected run id fails in each of these cases.
    std::optional<std::string> stored_run_id(const std::string& operation_id) {
        auto row = pool_->query_optional(
            "SELECT run_id FROM claude_operations WHERE app_session_id = $1 AND operation_id = $2", {session, operation_id});
        if (!row || !*row) return std::nullopt;
        auto text = (*row)->text("run_id");
        return text ? std::optional(*text) : std::nullopt;
    }
    // Wraps one action in a rule for "messageSaved". The caller passes the whole action, so a test
    // can script a proper result, a result of the wrong type or an error.
    static json saved(json answer) {
        return {{"match", {{"method", "messageSaved"}}}, {"actions", json::array({std::move(answer)})}};
    }
    static json saved_is(bool value) { return saved({{"answer", {{"result", {{"saved", value}}}}}}); }

    // Filled by spawn_host and emptied by nothing else; a host started inside the code under test
    // is not in here.
    std::vector<std::shared_ptr<runtime::process::ClaudeHost>> hosts;
};

// --- claims of an operation another run claimed first ----------------------------------------------------------

TEST_F(ClaudeRunHost, AnOperationAnEarlierRunDeliveredAnswersThatRunsResult) {
    earlier_claim("op-1", "native-msg-1", "run-old");
    scenario({saved_is(true)});
    // The claim ends in one of three types: delivered earlier, claimed, or an error. get_if gives
    // null for the other two, and the assertion after it stops the test before the pointer is
    // used.
    auto outcome = await(turn::joined::claim(request("run-new"), std::string(history::kHostNative)));
    auto* earlier = std::get_if<turn::joined::DeliveredEarlier>(&outcome);
    ASSERT_NE(earlier, nullptr);
    EXPECT_EQ(earlier->result.status, chat::contracts::ChatSendStatus::Sent);
    EXPECT_EQ(earlier->result.run_id, "run-old");
    // The turn is named by the native message id stored with the first claim, so the answer
    // matches what the earlier run delivered.
    EXPECT_EQ(earlier->result.turn_id, "native-msg-1");
    EXPECT_EQ(stored_run_id("op-1"), "run-old");  // not taken over
    EXPECT_EQ(ledger_status("op-1"), "sent");
}

// Taking over changes whose run the row belongs to but keeps its message id: the row goes from
// run-old to run-new while native-msg-1 stays. A fresh id would cut the link to a message that the
// earlier run may already have sent.
TEST_F(ClaudeRunHost, AnOperationAnEarlierRunDidNotDeliverIsTakenOverWithItsFirstMessageId) {
    earlier_claim("op-1", "native-msg-1", "run-old");
    scenario({saved_is(false)});
    auto outcome = await(turn::joined::claim(request("run-new"), std::string(history::kHostNative)));
    auto* claimed = std::get_if<turn::joined::Claimed>(&outcome);
    ASSERT_NE(claimed, nullptr);
    EXPECT_EQ(claimed->operation.native_message_id, "native-msg-1");
    EXPECT_EQ(claimed->operation.run_id, "run-new");
    EXPECT_EQ(stored_run_id("op-1"), "run-new");
    EXPECT_EQ(ledger_status("op-1"), "sending");
}

// An error is neither "saved" nor "not saved", so the claim may neither answer the old result nor
// send again. It refuses, and both the row and the ledger stay as they were.
TEST_F(ClaudeRunHost, AFailedCheckOfTheEarlierRunRefusesUncertain) {
    earlier_claim("op-1", "native-msg-1", "run-old");
    scenario({saved({{"answer", {{"error", "transcript unreadable"}}}})});
    auto outcome = await(turn::joined::claim(request("run-new"), std::string(history::kHostNative)));
    auto* refused = std::get_if<ChatSendError>(&outcome);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->kind, ChatSendError::Kind::Uncertain);
    // The host's own words must survive into the refusal, whatever text is put around them.
    EXPECT_NE(refused->message.find("transcript unreadable"), std::string::npos) << refused->message;
    EXPECT_EQ(stored_run_id("op-1"), "run-old");
    EXPECT_EQ(ledger_status("op-1"), std::nullopt);
}

// --- the delivery proof's transcript checks ------------------------------------------------------------------

class ClaudeDeliveryProofCheck : public ClaudeRunHost {
protected:
    // Builds a proof whose list holds a single entry, the run's own message. The operation,
    // message and run ids are the ones the saved-message test stores with earlier_claim, so the
    // proof and the table speak of the same operation.
    delivery::DeliveryProof proof_for(std::shared_ptr<runtime::process::ClaudeHost> host) {
        delivery::DeliveryProof proof(app, session, std::string(history::kHostNative), std::move(host), "/p",
                                      options());
        runtime::storage::ClaudeOperation own;
        own.operation_id = "op-1";
        own.native_message_id = "native-msg-1";
        own.run_id = "run-7";
        own.display_text = "Hello";
        // The entry starts with no check time, not joined and not yet seen. Nothing is due until a
        // host message is passed to observe.
        proof.messages.push(delivery::Waiting{own, std::nullopt, false, delivery::WaitingState::Waiting});
        return proof;
    }
    // Reads the clock of the runtime the proof runs on, so times taken here can be compared with
    // an entry's check_at.
    platform::async::Clock::MonoTime now() { return rt->clock().monotonic_now(); }
    // Runs one pass; none when it did not complete within `bound`.
    std::optional<std::optional<delivery::Waiting>> pass(delivery::DeliveryProof& proof,
                                                         std::chrono::milliseconds bound = 20s) {
        // The two layers of optional keep three outcomes apart: outer none means the time ran out,
        // an engaged outer with an empty inner means a check ran and proved nothing, and a full
        // inner is the proven message.
        auto r = await(platform::async::timeout(bound, proof.settled()));
        if (!r) return std::nullopt;
        return std::move(*r);
    }
};

TEST_F(ClaudeDeliveryProofCheck, NoDueCheckNeverCompletes) {
    scenario({saved_is(true)});
    auto proof = proof_for(spawn_host());
    // Since observe was not called, the entry has no check time and settled() has nothing to
    // finish on. The short bound turns that endless wait into outer none.
    EXPECT_EQ(pass(proof, 50ms), std::nullopt);
    EXPECT_TRUE(requests("messageSaved").empty());
}

TEST_F(ClaudeDeliveryProofCheck, ASavedMessageIsProvenAndLeavesTheList) {
    // The proof settles the stored operation as well as its own list, so this test needs the row
    // in the table; the ledger assertion at the end depends on it.
    earlier_claim("op-1", "native-msg-1", "run-7");
    scenario({saved_is(true)});
    auto proof = proof_for(spawn_host());
    // Any sign of life from the host will do here: a plain system message marks the own message as
    // seen and makes its check due.
    proof.messages.observe(json{{"type", "system"}}, now());
    auto proven = pass(proof);
    // The first assertion says the pass completed in time, the second that it proved a message.
    // Both are needed before the double dereference below.
    ASSERT_TRUE(proven);
    ASSERT_TRUE(*proven);
    EXPECT_EQ((*proven)->operation.operation_id, "op-1");
    EXPECT_EQ((*proven)->state, delivery::WaitingState::Seen);
    EXPECT_TRUE(proof.messages.entries().empty());
    // Once the proven entry has left, no check may still be marked as under way, or later passes
    // would be held up by it.
    EXPECT_FALSE(proof.checking());
    const auto asked = requests("messageSaved");
    ASSERT_GE(asked.size(), 1u);  // the run's host, then the reconcile's own host
    EXPECT_EQ(asked[0]["cwd"], "/p");
    EXPECT_EQ(asked[0]["sessionId"], history::kHostNative);
    EXPECT_EQ(asked[0]["messageId"], "native-msg-1");
    EXPECT_EQ(ledger_status("op-1"), "sent");
}

TEST_F(ClaudeDeliveryProofCheck, ANotSavedOrFailedCheckLooksAgainOneSecondLater) {
    struct Case {
        const char* name;
        json rule;
    } cases[] = {
        {"not saved", saved_is(false)},
        {"saved is text", saved({{"answer", {{"result", {{"saved", "true"}}}}}})},
        {"host error", saved({{"answer", {{"error", "no transcript"}}}})},
    };
    // Each round has its own script, host and proof, so no check time carries over. In the second
    // case the host answers with the text "true", which does not count as the boolean and must be
    // treated like "not saved".
    for (const auto& c : cases) {
        scenario({c.rule});
        auto proof = proof_for(spawn_host());
        proof.messages.observe(json{{"type", "system"}}, now());
        // The moment the check ended is not visible from here, only that it lies between these two
        // readings. With readings of 100 ms and 130 ms and a recheck of one second, check_at must
        // fall between 1100 ms and 1130 ms.
        const auto before = now();
        auto passed = pass(proof);
        const auto after = now();
        ASSERT_TRUE(passed) << c.name;
        // The pass completed but the inner optional is empty: a check was made and nothing was
        // proven.
        EXPECT_EQ(*passed, std::nullopt) << c.name;
        ASSERT_EQ(proof.messages.entries().size(), 1u) << c.name;
        const auto& entry = proof.messages.entries()[0];
        // A miss does not undo the sighting. The entry stays seen, and only its next check time
        // moves.
        EXPECT_EQ(entry.state, delivery::WaitingState::Seen) << c.name;
        ASSERT_TRUE(entry.check_at) << c.name;
        // One second after the check ended.
        EXPECT_GE(*entry.check_at, before + delivery::kSeenMessageRecheck) << c.name;
        EXPECT_LE(*entry.check_at, after + delivery::kSeenMessageRecheck) << c.name;
    }
    EXPECT_EQ(ledger_status("op-1"), std::nullopt);
}

TEST_F(ClaudeDeliveryProofCheck, AWaitingJoinedMessageWhoseCheckFindsNothingIsNotCheckedAgain) {
    scenario({saved_is(false)});
    auto proof = proof_for(spawn_host());
    runtime::storage::ClaudeOperation joined;
    joined.operation_id = "op-j";
    joined.native_message_id = "m-j";
    // Pushed behind the own message, so the list order is "op-1", then "op-j". The third field
    // marks it as joined.
    proof.messages.push(delivery::Waiting{joined, std::nullopt, true, delivery::WaitingState::Waiting});
    // A lead reply: the own message is seen, the joined one gets one check.
    proof.messages.observe(json{{"type", "assistant"}}, now());
    ASSERT_TRUE(pass(proof));  // the own message first (list order)
    // The first miss moved the own message's next check a second ahead, so the joined entry is the
    // one that is due now.
    ASSERT_TRUE(pass(proof));  // then the joined one
    const auto* entry = proof.messages.find("op-j");
    ASSERT_NE(entry, nullptr);
    // Unlike a seen message, a joined one that is still waiting gets no new check time after a
    // miss. It needs another sign from the host before it is looked up again.
    EXPECT_EQ(entry->state, delivery::WaitingState::Waiting);
    EXPECT_EQ(entry->check_at, std::nullopt);
    // One request for each of the two messages; a repeated check of either would raise the count.
    EXPECT_EQ(requests("messageSaved").size(), 2u);
}

// --- building the turn ------------------------------------------------------------------------------------------

turn::TurnStart turn_start(chat::send::ChatSendRequest request, std::shared_ptr<runtime::process::ClaudeHost> host,
                           runtime::process::ClaudeHostOptions options) {
    // The own operation exists only in memory here and is not stored in the table. That is why the
    // test below finds two operations in the turn and not three.
    runtime::storage::ClaudeOperation own;
    own.operation_id = request.operation_id;
    own.native_message_id = "native-own";
    own.run_id = request.run_id;
    own.display_text = "Hello";
    // The ids are copied out of the request and the host pointer is shared with the run before
    // both are moved into the turn's start values below.
    auto parts = make_active_run({request.run_id, std::string(history::kHostNative), "default", "opus", "high", host});
    return turn::TurnStart{std::move(request), "high", "/p", std::move(host), parts.run,
                           std::string(history::kHostNative), own, options, turn::TurnTimings{}};
}

TEST_F(ClaudeRunHost, ATurnKnowsTheSessionsEarlierOperationsByMessageId) {
    earlier_claim("op-a", "native-a", "run-a");
    earlier_claim("op-b", "native-b", "run-b");
    // An empty script is enough, because creating the turn is expected to ask the host nothing
    // that needs a scripted answer.
    scenario({});
    auto host = spawn_host();
    auto made = await(turn::Turn::create(turn_start(request("run-1", "op-own"), host, options())));
    ASSERT_TRUE(made) << made.error().message;
    auto& turn = **made;
    // Only the stored rows of the session count, keyed by native message id and not by operation
    // id, as the lookups that follow show.
    EXPECT_EQ(turn.operations.size(), 2u);
    ASSERT_TRUE(turn.operations.contains("native-a"));
    EXPECT_EQ(turn.operations.at("native-a").operation_id, "op-a");
    EXPECT_EQ(turn.operations.at("native-b").run_id, "run-b");
    // Creating the turn puts its own message on the proof's list, without a check time. The first
    // check waits until the host shows some activity.
    ASSERT_EQ(turn.proof.messages.entries().size(), 1u);
    const auto& own = turn.proof.messages.entries()[0];
    EXPECT_EQ(own.operation.operation_id, "op-own");
    EXPECT_FALSE(own.joined);
    EXPECT_EQ(own.state, delivery::WaitingState::Waiting);
    EXPECT_EQ(own.check_at, std::nullopt);
    EXPECT_EQ(turn.projection.transcript, history::kHostNative);
    EXPECT_EQ(turn.projection.effort, "high");
    EXPECT_FALSE(turn.failure);
    EXPECT_FALSE(turn.aborted);
    EXPECT_FALSE(turn.tools.running());
}

TEST_F(ClaudeRunHost, ATurnWhoseOperationsCannotBeLoadedEndsUncertain) {
    // Without the table the load must fail. Going on with an empty map would make the turn treat
    // messages of earlier runs as unknown.
    exec("DROP TABLE claude_operations");
    // No host is passed: the creation is expected to end with the failed load, so the test does
    // not need one.
    auto made = await(turn::Turn::create(turn_start(request("run-1", "op-own"), nullptr, options())));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ChatSendError::Kind::Uncertain);
    EXPECT_NE(made.error().message.find("claude_operations"), std::string::npos) << made.error().message;
}

// --- desktop tool calls --------------------------------------------------------------------------------------

// The calls run on a runtime of their own whose clock the test moves, so the
// two-second wait for the calling agent is seen without waiting for it.
class ClaudeToolCallTasks : public ClaudeRunHost {
protected:
    // The script acknowledges each "toolResult" with true. It is in place before the host starts,
    // so that the tasks under test do not wait on an unanswered request.
    void SetUp() override {
        ClaudeRunHost::SetUp();
        scenario({{{"match", {{"method", "toolResult"}}}, {"actions", json::array({{{"answer", {{"result", true}}}}})}}});
        host = spawn_host();
    }
    // The tool use id is a JSON value rather than a string, so a test can also pass null for a
    // call that names none.
    static json call_event(const std::string& request_id, json tool_use_id, const std::string& tool) {
        return json{{"event", "toolCall"}, {"requestId", request_id}, {"toolUseId", std::move(tool_use_id)},
                    {"tool", tool}, {"arguments", {{"text", "hi"}}}};
    }
    Result<void> start(const json& event) {
        // The returned result only tells whether the call was accepted. The tool's own success or
        // failure reaches the host later as a "toolResult" request.
        return tools.start(request("run-1"), std::string("/p"), host, threads, event);
    }
    std::vector<json> results() const { return requests("toolResult"); }
    // Must run on manual_rt, where the tool tasks live, and not on the fixture's usual runtime.
    Result<void> collect() { return tovalo::testing::run(*manual_rt, tools.completed()); }

    // The order of these members matters. The runtime is built from the clock, and the tool calls
    // take a raw pointer to the runtime. Members are destroyed in reverse, so the tool calls go
    // while the runtime they point to still exists.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> manual_rt = tovalo::testing::make_runtime(clock);
    std::shared_ptr<runtime::process::ClaudeHost> host;
    std::shared_ptr<app_tools::CallThreads> threads = std::make_shared<app_tools::CallThreads>();
    app_tools::AppToolCalls tools{manual_rt.get()};
};

// Two distinct request ids. The second serves as an id that no running call has, or as the id of a
// second call.
constexpr const char* kCallA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kCallB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST_F(ClaudeToolCallTasks, AFailingToolStillAnswersTheHostWithItsFailedReply) {
    ASSERT_TRUE(start(call_event(kCallA, "toolu_1", "read_file")));
    EXPECT_TRUE(tools.running());
    auto collected = collect();
    EXPECT_TRUE(collected) << collected.error().to_string();
    EXPECT_FALSE(tools.running());
    // The map must be empty as well as the task finished; an entry left behind would make a later
    // call with this id count as a duplicate.
    EXPECT_EQ(tools.in_map(), 0u);
    const auto sent = results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["requestId"], kCallA);
    // The expected value comes from the same helper that builds failed replies, and only its
    // "result" part is compared, since the request id travels in a field of its own.
    EXPECT_EQ(sent[0]["result"], services::agent_tools::tool_error_response(
                                     json(kCallA), "Internal error: Tovalo app tools are not initialized yet.")["result"]);
}

TEST_F(ClaudeToolCallTasks, ABadEventOrARepeatedRequestIdStartsNothing) {
    // The two bad events fail at different steps. This one has the wrong event name and gives a
    // validation error; the next has the right name but fields that cannot be read, and gives a
    // JSON error.
    auto bad = start(json{{"event", "toolCancel"}, {"requestId", kCallA}, {"tool", "x"}, {"arguments", nullptr}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Validation error: Invalid Claude tool event.");
    auto unreadable = start(json{{"event", "toolCall"}, {"requestId", "not-a-uuid"}, {"tool", "x"}, {"arguments", 1}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code(), "JSON_ERROR");
    EXPECT_FALSE(tools.running());

    // The first call waits for its calling agent, so it is still running.
    ASSERT_TRUE(start(call_event(kCallA, "toolu_1", "send_session_message")));
    // The tool and the tool use id both differ from the first call, so the repeated request id
    // alone must cause the refusal.
    auto repeated = start(call_event(kCallA, "toolu_2", "read_file"));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().to_string(), "Validation error: Duplicate Claude tool request.");
    // Entering the tool use id with no agent names the lead as the caller. That releases the
    // waiting call, so it can be collected without moving the clock.
    threads->insert({"toolu_1"}, std::nullopt);
    EXPECT_TRUE(collect());
    EXPECT_FALSE(tools.running());
    // One result for the accepted call; the refused repeat has sent nothing of its own.
    EXPECT_EQ(results().size(), 1u);
}

TEST_F(ClaudeToolCallTasks, OnlyASessionMessageWithAToolUseIdWaitsForItsCallingAgent) {
    struct Case {
        const char* name;
        json tool_use_id;
        const char* tool;
    } prompt[] = {
        {"blank tool use id", "  ", "send_session_message"},
        {"no tool use id", nullptr, "send_session_message"},
        {"another tool", "toolu_9", "read_file"},
    };
    // kCallA can be used again in each round because the previous call has been collected and has
    // left the map by then.
    for (const auto& c : prompt) {
        const auto before = results().size();
        ASSERT_TRUE(start(call_event(kCallA, c.tool_use_id, c.tool))) << c.name;
        EXPECT_TRUE(collect()) << c.name;  // the clock never moved
        EXPECT_EQ(results().size(), before + 1) << c.name;
    }

    // Never entered: runs as the lead's call once two seconds have passed.
    ASSERT_TRUE(start(call_event(kCallB, "toolu_never", "send_session_message")));
    // The clock may move only once the task is asleep on it. Advancing earlier would start the
    // wait from the later time, and the two steps below would then fall short of its end.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return manual_rt->manual_sleepers() >= 1; }));
    EXPECT_EQ(results().size(), 3u);
    // One millisecond short of two seconds, at 1999 ms, the call must still be waiting; the next
    // millisecond reaches the limit and releases it. The three results so far are those of the
    // loop above.
    clock->advance(app_tools::kCallingAgentWait - 1ms);
    EXPECT_EQ(results().size(), 3u);
    EXPECT_TRUE(tools.running());
    clock->advance(1ms);
    EXPECT_TRUE(collect());
    EXPECT_EQ(results().size(), 4u);
}

TEST_F(ClaudeToolCallTasks, ACancelledCallSendsNoResultAndAnUnknownCancelChangesNothing) {
    ASSERT_TRUE(start(call_event(kCallA, "toolu_1", "send_session_message")));
    tools.cancel(kCallB);
    EXPECT_EQ(tools.in_map(), 1u);
    EXPECT_TRUE(tools.running());
    tools.cancel(kCallA);
    // Cancelling takes the entry out of the map at once; collecting afterwards lets the task
    // itself come to its end.
    EXPECT_EQ(tools.in_map(), 0u);
    EXPECT_TRUE(collect());
    EXPECT_FALSE(tools.running());
    // Both things that would release a waiting call now happen, the entry of its tool use id and
    // the end of the wait. A call that had survived its cancel would send a result here.
    threads->insert({"toolu_1"}, std::nullopt);
    clock->advance(app_tools::kCallingAgentWait);
    EXPECT_TRUE(results().empty());
}

TEST_F(ClaudeToolCallTasks, StoppingAllCallsWaitsForEveryTask) {
    ASSERT_TRUE(start(call_event(kCallA, "toolu_1", "send_session_message")));
    ASSERT_TRUE(start(call_event(kCallB, "toolu_2", "send_session_message")));
    // Neither tool use id was entered and the clock stands still, so the stop itself must end both
    // waits.
    tovalo::testing::run(*manual_rt, tools.stop_all());
    EXPECT_FALSE(tools.running());
    EXPECT_EQ(tools.in_map(), 0u);
    EXPECT_TRUE(results().empty());
}

TEST(ClaudeCallThreads, TheLeadsToolUsesAreEnteredAndUnownedSubagentCallsAreNot) {
    subagents::live::RunSubagents subagents("call-threads-session");
    app_tools::CallThreads threads;
    const json lead{{"type", "assistant"},
                    {"message", {{"content", json::array({{{"type", "tool_use"}, {"id", "toolu_lead"}}})}}}};
    threads.observe(lead, subagents);
    // The outer optional tells whether the tool use was entered at all, the inner one which agent
    // made it. Entered with an empty inner value means the lead.
    EXPECT_EQ(threads.find("toolu_lead"), std::optional<std::optional<std::string>>(std::optional<std::string>{}));
    // The same message with a parent that the subagent registry does not know. Entering it as the
    // lead's would name the wrong caller, so it stays out until an owner is given by insert.
    json unowned = lead;
    unowned["parent_tool_use_id"] = "toolu_unknown_task";
    unowned["message"]["content"][0]["id"] = "toolu_sub";
    threads.observe(unowned, subagents);
    EXPECT_EQ(threads.find("toolu_sub"), std::nullopt);
    threads.insert({"toolu_sub"}, std::string("agent-1"));
    EXPECT_EQ(threads.find("toolu_sub"), std::optional<std::optional<std::string>>(std::string("agent-1")));
}

// --- a private worker's settings -------------------------------------------------------------------------------

TEST_F(ClaudeRunHost, AWorkersSettingsComeFromTheSessionAndTheActiveAccount) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        std::optional<ClaudeRunSettings> settings;
        std::string failure;
    } cases[] = {
        {"no selection", std::nullopt, std::nullopt, std::nullopt,
         "Validation error: The Claude session has no model selection yet."},
        {"half a selection", std::string("opus"), std::nullopt, std::nullopt, "Validation error: "},
        {"default effort", std::string("opus"), std::string("default"), ClaudeRunSettings{"default", "opus", std::nullopt}, ""},
        {"an effort", std::string("opus"), std::string("high"), ClaudeRunSettings{"default", "opus", std::string("high")}, ""},
    };
    // The effort "default" comes out as no effort, while "high" is passed on as it is. A model
    // without an effort counts as half a selection and is refused, not filled in.
    for (const auto& c : cases) {
        tovalo::runtime::Session s;
        s.id = session;
        s.project_directory = "/p";
        s.chat_settings.model = c.model;
        s.chat_settings.reasoning_effort = c.effort;
        auto settings = await(session_worker_settings(app, s));
        if (c.settings) {
            ASSERT_TRUE(settings) << c.name << ": " << settings.error().to_string();
            EXPECT_EQ(*settings, *c.settings) << c.name;
        } else {
            ASSERT_FALSE(settings) << c.name;
            // Compared as a prefix, so the half selection is held only to being a validation
            // error, while the missing selection is held to its full sentence.
            EXPECT_TRUE(settings.error().to_string().starts_with(c.failure)) << c.name << ": " << settings.error().to_string();
        }
    }
}

} // namespace
} // namespace tovalo::agents::claude::run
