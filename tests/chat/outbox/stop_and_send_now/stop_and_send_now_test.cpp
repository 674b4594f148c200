// Stop and send now on a real database, with the run, turn, app-server,
// Claude run, ledger and cancellation neighbours scripted.
#include "chat/outbox/stop_and_send_now/stop_and_send_now.hpp"

#include "agents/dispatch/send/active_turn.hpp"
#include "chat/outbox/model/persisted.hpp"
#include "chat/outbox/service/scripted_drain.hpp"
#include "chat/runs/cancellation/abort.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "support/scripted_replay_peers.hpp"
#include "chat/outbox/stop_and_send_now/scripted_handoff.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::chat::outbox::stop_and_send_now {
namespace {

using namespace std::chrono_literals;
using model::records::WorkspaceChatOutboxHandoffStage;
using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;
using runs::cancellation::AbortStatus;
using Stage = WorkspaceChatOutboxHandoffStage;
using tovalo::testing::ReplayAnswer;
namespace active_turns = agents::codex::turns::lifecycle::active_turns;
using testing::ScriptedAgentTurns;
using testing::ScriptedCanceller;

// Expected hold reason when the app-server's reply proves nothing: an unknown outcome, a missing
// outcome or an error.
constexpr const char* kUnsafe =
    "The desktop could not confirm whether replay is safe. Check the timeline before trying again.";

// Joins the neighbours into one consistent picture: the ledger, the stored entry, the request and
// the running turn all name run-1, thread-1 and turn-1. A test breaks one of these and watches
// where the handoff stops. Peers that are installed globally are put back in TearDown, or they
// would leak into later tests.
class StopAndSendNowTest : public testing::DrainTest {
public:
    void SetUp() override {
        DrainTest::SetUp();
        app->manage<runs::cancellation::ChatRunCanceller>(canceller);
        app->manage<agents::codex::app_server::registry::CodexAppServerRegistry>(
            std::make_shared<tovalo::testing::ReplayRegistry>(server));
        // Installing hands back the registry that was active before; it is kept for TearDown.
        previous_agent_turns = agents::dispatch::send::install_active_agent_turns(agent_turns);
        previous_codex_turns = active_turns::install_active_codex_turn_registry(codex_turns);
        testing::record_acceptance(*settings, base, "op-q-1", "turn-1");
        // The table of Claude runs is shared by the whole process, so it is emptied before and
        // after each test. A leftover run for this session could otherwise answer in place of the
        // app-server.
        agents::claude::run::RUNS().clear();
        // The default reply lets the handoff go on; tests that want it to stop replace the
        // outcome.
        server->answer.result = {{"outcome", "detachedForReplay"}};
        // By default the run settles when stopped: its turn and run are gone.
        canceller->on_abort = [this] {
            running(false);
        };
    }
    void TearDown() override {
        agents::claude::run::RUNS().clear();
        // Reverses the installation before the base fixture is taken down.
        agents::dispatch::send::install_active_agent_turns(previous_agent_turns);
        active_turns::install_active_codex_turn_registry(previous_codex_turns);
        DrainTest::TearDown();
    }

    // The steering message the running turn accepted.
    Entry accepted_entry() const {
        // Run, thread and turn equal those in request() and in the ledger, so the request matches
        // this entry exactly. The earlier error is there to show that a handoff does not clear it.
        auto e = entry("q-1", base);
        e.thread_id = "thread-1";
        e.status = WorkspaceChatOutboxStatus::Sending;
        e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
        e.expected_active_run_id = "run-1";
        e.error = "an earlier failure";
        e.accepted = model::records::WorkspaceChatOutboxAcceptance{"run-1", "thread-1", "turn-1", 1700000000500};
        return e;
    }
    // In order: session, queue id, operation id, then the expected run, thread and turn.
    Request request() const { return Request{base, "q-1", "op-q-1", "run-1", "thread-1", "turn-1"}; }

    // The accepted turn is (or is no longer) the session's running Codex turn.
    void running(bool on) {
        {
            // The lock covers only the map of agent turns and ends with this block, before the
            // other registries are changed.
            std::lock_guard lock(agent_turns->mutex);
            if (on) agent_turns->turns[base] = {"run-1", "thread-1", "turn-1"};
            else agent_turns->turns.erase(base);
        }
        if (on) {
            // Switching on fills three places: the agent turn above, the Codex turn here and the
            // chat run. Switching off empties all three, which is what a settled run looks like to
            // the code under test.
            active_turns::ActiveCodexAppServerTurn turn{"run-1", "thread-1", "turn-1", {}};
            turn.runtime.storage_profile_id = "profile-a";
            codex_turns->set(base, turn);
            run_of(base, "run-1");
        } else {
            codex_turns->set(base, std::nullopt);
            runs->set({});
        }
    }

    Result<CommandResult> call(Request req) { return await(stop_and_send_now(app, std::move(req))); }
    Result<CommandResult> call() { return call(request()); }

    // The stored list, decoded as a restart would.
    Entries stored() {
        // No row reads as an empty list. Decoding the row instead of asking the cache shows what
        // was really written.
        auto text = row(base);
        if (!text) return {};
        return MUST(storage::persistence::decode_stored_entries(*text, base));
    }
    // The handoff stages of the session's list, in the order they were written.
    std::vector<std::optional<Stage>> written_stages() {
        // Gives one element per recorded write that contains q-1, and an empty one if the entry
        // had no handoff then. The write that sets up a test is included, so a full handoff reads:
        // empty, Requested, ReplayAuthorized, Dedicated.
        std::vector<std::optional<Stage>> stages;
        for (const auto& call : follower->calls()) {
            for (const auto& e : call.entries_after) {
                if (e.queue_id != "q-1") continue;
                stages.push_back(e.handoff ? std::optional<Stage>(e.handoff->phase) : std::nullopt);
            }
        }
        return stages;
    }
    // The ledger no longer holds the acceptance: the operation may be sent again.
    bool revoked() {
        auto entry = operation_ledger::repository::load_operation_ledger_entry(*settings, base, "op-q-1");
        // The entry has to exist, still say "sending" and have no result. A ledger that cannot be
        // read, or has no such operation, does not count as revoked.
        return entry && *entry && (*entry)->status == "sending" && !(*entry)->result;
    }
    // Counts requests to the scripted app-server since the fixture was built. A Claude turn is
    // asked through its run instead and adds nothing here.
    std::size_t detach_requests() {
        std::lock_guard lock(server->mutex);
        return server->requests.size();
    }
    // Returns a reference into the given list, so the list must outlive it. Keep the list in a
    // variable when the entry is used beyond one statement.
    const Entry& only(const Entries& entries) {
        EXPECT_EQ(entries.size(), 1u);
        return entries.front();
    }

    // The peers are shared because the code under test holds them too, while the tests go on
    // changing their answers.
    std::shared_ptr<ScriptedAgentTurns> agent_turns = std::make_shared<ScriptedAgentTurns>();
    std::shared_ptr<tovalo::testing::ScriptedCodexTurns> codex_turns =
        std::make_shared<tovalo::testing::ScriptedCodexTurns>();
    std::shared_ptr<tovalo::testing::ReplayServerState> server = std::make_shared<tovalo::testing::ReplayServerState>();
    std::shared_ptr<ScriptedCanceller> canceller = std::make_shared<ScriptedCanceller>();
    std::shared_ptr<agents::dispatch::send::ActiveAgentTurns> previous_agent_turns;
    std::shared_ptr<active_turns::ActiveCodexTurnRegistry> previous_codex_turns;
};

// The request must name the queue id, operation, run, thread and turn of an entry that is being
// sent and has been accepted. One wrong part is enough to refuse it, because a near match could
// stop a different turn.
TEST(StopAndSendNowRules, AcceptedEntryMatchesOnlyTheExactAcceptance) {
    auto accepted = testing::sending_entry("q-1");
    // The acceptance time 5 has no counterpart in the request, so it plays no part in the match.
    accepted.accepted = model::records::WorkspaceChatOutboxAcceptance{"run-1", "thread-1", "turn-1", 5};
    const Request exact{"s", "q-1", "op-q-1", "run-1", "thread-1", "turn-1"};
    auto queued = accepted;
    queued.status = WorkspaceChatOutboxStatus::Queued;
    auto unaccepted = accepted;
    unaccepted.accepted.reset();
    struct Case {
        const char* name;
        Entry entry;
        Request request;
        bool matches;
    } cases[] = {
        {"exact", accepted, exact, true},
        {"still queued", queued, exact, false},
        {"no acceptance", unaccepted, exact, false},
        {"turn differs by one character", accepted, {"s", "q-1", "op-q-1", "run-1", "thread-1", "turn-2"}, false},
        {"thread differs", accepted, {"s", "q-1", "op-q-1", "run-1", "thread-x", "turn-1"}, false},
        {"run differs", accepted, {"s", "q-1", "op-q-1", "run-2", "thread-1", "turn-1"}, false},
        {"operation differs", accepted, {"s", "q-1", "op-q-2", "run-1", "thread-1", "turn-1"}, false},
        {"queue id differs in case", accepted, {"s", "Q-1", "op-q-1", "run-1", "thread-1", "turn-1"}, false},
        {"trailing space", accepted, {"s", "q-1", "op-q-1", "run-1 ", "thread-1", "turn-1"}, false},
    };
    // The id comparisons are exact: "Q-1" does not match "q-1", and "run-1 " with a trailing space
    // does not match "run-1".
    for (const auto& c : cases) {
        EXPECT_EQ(accepted_entry_matches_request(c.entry, c.request), c.matches) << c.name;
    }
}

// Moves an entry from a steering message to a queued message with a send of its own. Without a
// handoff on the entry the function must do nothing, and the caller has to notice that.
TEST(StopAndSendNowRules, TheDedicatedTransitionNeedsAHandoff) {
    auto e = testing::sending_entry("q-1");
    e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    e.auto_drain = false;
    e.expected_active_run_id = "run-1";
    e.hold_reason = "waiting";
    e.accepted = model::records::WorkspaceChatOutboxAcceptance{"run-1", "thread-1", "turn-1", 5};
    auto without = e;
    apply_dedicated_replay_transition(without);
    // Every field is compared, so a half-made transition, such as a cleared acceptance with the
    // old status, would fail here.
    EXPECT_EQ(without, e);

    e.handoff = Handoff{"run-1", "thread-1", "turn-1", "fp", Stage::ReplayAuthorized};
    // Starts as a copy, so whatever is not changed below, such as the source ids and the
    // fingerprint of the handoff, must stay the same.
    auto expected = e;
    expected.handoff->phase = Stage::Dedicated;
    expected.status = WorkspaceChatOutboxStatus::Queued;
    expected.auto_drain = true;
    expected.accepted.reset();
    // The expected run goes along with the steer mode: the message no longer targets the turn that
    // was stopped.
    expected.expected_active_run_id.reset();
    expected.send_mode = WorkspaceChatOutboxSendMode::Queue;
    expected.hold_reason.reset();
    apply_dedicated_replay_transition(e);
    EXPECT_EQ(e, expected);
}

// One whole handoff for a turn of either agent.
void expect_immediate_replay(StopAndSendNowTest& t, bool claude) {
    {
        // Created for both agents so the check on taken-back operations can read it either way,
        // but registered as a run only for Claude.
        auto script = std::make_shared<tovalo::testing::ClaudeRunScript>();
        if (claude) tovalo::testing::insert_claude_run(t.rt, t.base, "thread-1", "turn-1", script);
        // With zero permits the started send stops at its step. That leaves time to inspect the
        // answer and the scope's lock while the send is under way.
        t.services->step_gate = std::make_shared<platform::async::Semaphore>(0);  // the send waits
        const auto before = t.accepted_entry();
        ASSERT_TRUE(t.write(t.base, {before}));
        t.running(true);

        auto result = t.call();
        // The call answers although the send is still held at its gate, so the answer does not
        // wait for the send to end.
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->outcome, WorkspaceChatOutboxOutcome::Updated);
        EXPECT_FALSE(result->accepted_operation);
        const auto& replay = t.only(result->entries);
        EXPECT_EQ(replay.status, WorkspaceChatOutboxStatus::Queued);
        // Ends the helper here if there is no handoff, since the next lines read through it.
        ASSERT_TRUE(replay.handoff);
        EXPECT_EQ(replay.handoff->phase, Stage::Dedicated);
        EXPECT_EQ(replay.handoff->source_turn_id, "turn-1");
        EXPECT_EQ(replay.send_mode, WorkspaceChatOutboxSendMode::Queue);
        EXPECT_TRUE(replay.auto_drain);
        EXPECT_FALSE(replay.accepted);
        EXPECT_FALSE(replay.expected_active_run_id);
        EXPECT_FALSE(replay.hold_reason);
        // Texts, thread, selection, error and times as they were.
        EXPECT_EQ(replay.thread_id, before.thread_id);
        EXPECT_EQ(replay.user_text, before.user_text);
        EXPECT_EQ(replay.prompt_text, before.prompt_text);
        EXPECT_EQ(replay.selection_snapshot, before.selection_snapshot);
        EXPECT_EQ(replay.error, before.error);
        EXPECT_EQ(replay.updated_at, before.updated_at);
        EXPECT_EQ(t.stored(), result->entries) << "the answer is not what a restart finds";

        // The first element comes from the setup write, the other three from the call. The order
        // matters: each stage is stored before the next one begins, so a restart can tell how far
        // the handoff got.
        EXPECT_EQ(t.written_stages(), (std::vector<std::optional<Stage>>{std::nullopt, Stage::Requested,
                                                                        Stage::ReplayAuthorized, Stage::Dedicated}));
        EXPECT_TRUE(t.revoked());
        // Exactly one stop, aimed at the run that accepted the message.
        EXPECT_EQ(t.canceller->targets, std::vector<std::string>{t.base + "/run-1"});
        {
            std::lock_guard lock(script->mutex);
            // The two agents give the message back in different ways. Claude's run takes back the
            // operation by its id, while for Codex one detach request goes to the app-server, as
            // the next check shows.
            EXPECT_EQ(script->taken_back, claude ? std::vector<std::string>{"op-q-1"} : std::vector<std::string>{});
        }
        EXPECT_EQ(t.detach_requests(), claude ? 0u : 1u);

        // The started send holds the scope's lock until it ends.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return t.services->call_count() == 1; }));
        // Taken before the second lock attempt, so the check below can tell that attempt's wait
        // from earlier ones.
        const auto parked_before = tovalo::testing::parked_now();
        // Asks for the lock through the child session, which shares its scope with the base
        // session.
        auto other = tovalo::testing::start(t.rt, runs::registry::lock_outbox_start_cancel_scope(t.child));
        ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before)) << "the scope was free while the replay's send ran";
        EXPECT_FALSE(other.done());
        // A single permit lets the one waiting send finish; after that the second attempt gets the
        // lock.
        t.services->step_gate->add_permits(1);
        ASSERT_TRUE(other.wait());
        // Let the scope go: the drain that follows the send waits for it.
        (void)other.take();
        const auto calls = t.services->calls();
        // One handoff must lead to one send; a second would deliver the message twice.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].prevalidated);
        EXPECT_EQ(calls[0].guard_base, t.base);
        EXPECT_EQ(calls[0].queue_id, "q-1");
        // Waits until background work has ended before the fixture and its peers go away.
        ASSERT_TRUE(t.quiet());

    }
}


// For Codex no Claude run is registered, so the app-server's reply decides.
TEST_F(StopAndSendNowTest, ACodexTurnHandsTheMessageToAnImmediateSend) { expect_immediate_replay(*this, false); }
// For Claude the registered run decides, and the app-server is not asked.
TEST_F(StopAndSendNowTest, AClaudeTurnHandsTheMessageToAnImmediateSend) { expect_immediate_replay(*this, true); }


// Every way the handoff stops short of the send, with what it answers and what
// stays stored on the entry.
TEST_F(StopAndSendNowTest, EachStageStopsWhereItCannotProveTheReplaySafe) {
    using Setup = std::function<void(StopAndSendNowTest&)>;
    // Builds a setup that replaces the app-server's reply.
    const auto answer = [](nlohmann::json result) {
        return Setup([result](StopAndSendNowTest& t) { t.server->answer.result = result; });
    };
    const auto abort_with = [](runs::cancellation::AbortResult status, bool settles) {
        return Setup([status, settles](StopAndSendNowTest& t) {
            t.canceller->answer = status;
            // Without the hook nothing removes the turn and the run, so they stay active whatever
            // status the stop reports.
            if (!settles) t.canceller->on_abort = nullptr;
        });
    };
    const std::string waiting(kReplayAuthorizedHold);
    // One row gives the setup, the answer and what has to be left on the entry, in the ledger and
    // at the canceller.
    struct Case {
        const char* name;
        Setup setup;
        std::string answer;  // "updated", "blocked", "loaded", else the error's display text
        std::optional<Stage> stage;
        std::optional<std::string> hold;
        std::size_t revokes, stops;  // revokes: 1 when the ledger lost the acceptance
        bool break_ledger = false;    // the ledger's table cannot be read during the call
    };
    // The rows follow the handoff. Up to the proof of replay nothing is revoked or stopped and the
    // stage stays Requested. After it the ledger's acceptance is gone and one stop was asked for,
    // so the stage is ReplayAuthorized. For example, "applied" ends with 0 revokes and 0 stops,
    // while "not stopped" ends with 1 and 1 and the waiting hold.
    const std::vector<Case> cases = {
        {"the turn already ended", [](StopAndSendNowTest& t) { t.running(false); }, "blocked", Stage::Requested,
         std::nullopt, 0, 0},
        {"already detached", answer({{"outcome", "alreadyDetachedForReplay"}}), "updated", Stage::Dedicated,
         std::nullopt, 1, 1},
        {"applied", answer({{"outcome", "applied"}}), "blocked", Stage::Requested,
         "The message was already applied. No replay was started.", 0, 0},
        {"recording", answer({{"outcome", "recording"}}), "blocked", Stage::Requested,
         "The desktop could not confirm replay safety while the message is recording.", 0, 0},
        {"stale target", answer({{"outcome", "staleTarget"}}), "blocked", Stage::Requested,
         "The active turn changed before replay was authorized.", 0, 0},
        {"unknown outcome", answer({{"outcome", "queued"}}), "blocked", Stage::Requested, kUnsafe, 0, 0},
        {"missing outcome", answer(nlohmann::json::object()), "blocked", Stage::Requested, kUnsafe, 0, 0},
        {"app-server error",
         [](StopAndSendNowTest& t) {
             // An app-server error leads to a blocked answer, not a failed call, and the entry
             // gets the general hold text instead of the server's message.
             t.server->answer = ReplayAnswer{ReplayAnswer::Kind::Error, {}, "codex app-server error: gone"};
         },
         "blocked", Stage::Requested, kUnsafe, 0, 0},
        {"claude answers false",
         [](StopAndSendNowTest& t) {
             auto script = std::make_shared<tovalo::testing::ClaudeRunScript>();
             // A Claude run that no longer has the message pending is treated like the
             // app-server's "applied": replaying it would send it twice.
             script->reply = tovalo::testing::ClaudeRunScript::Reply::NotPending;
             tovalo::testing::insert_claude_run(t.rt, t.base, "thread-1", "turn-1", script);
         },
         "blocked", Stage::Requested, "The message was already applied. No replay was started.", 0, 0},
        {"the ledger holds another turn's acceptance",
         [](StopAndSendNowTest& t) { testing::record_acceptance(*t.settings, t.base, "op-q-1", "turn-0"); }, "loaded",
         Stage::Requested, std::nullopt, 0, 0},
        {"the ledger cannot be read", [](StopAndSendNowTest&) {},
         "Internal error: Database error: Failed to fetch operation ledger", Stage::Requested, std::nullopt, 0, 0,
         true},
        {"no outcome within the bound", abort_with(AbortStatus::Unknown, false), "blocked", Stage::ReplayAuthorized,
         waiting, 1, 1},
        {"not stopped", abort_with(AbortStatus::NotStopped, false), "blocked", Stage::ReplayAuthorized, waiting, 1, 1},
        {"stopped but the turn is still active", abort_with(AbortStatus::Stopped, false), "blocked",
         Stage::ReplayAuthorized, waiting, 1, 1},
        {"stopped but a chat run is still active",
         [](StopAndSendNowTest& t) {
             // Clears only the agent's turn. The Codex turn and the chat run stay registered, so
             // the session does not count as settled.
             t.canceller->on_abort = [&t] {
                 std::lock_guard lock(t.agent_turns->mutex);
                 t.agent_turns->turns.clear();
             };
         },
         "blocked", Stage::ReplayAuthorized, waiting, 1, 1},
        {"the stop fails", abort_with(std::unexpected(std::string("cancel failed")), false),
         "Internal error: cancel failed", Stage::ReplayAuthorized, waiting, 1, 1},
        {"the entry lost its handoff before the dedicated stage",
         [](StopAndSendNowTest& t) {
             t.canceller->on_abort = [&t] {
                 // The turn settles first, so the call gets past that check and reaches the
                 // dedicated stage.
                 t.running(false);
                 auto changed = *storage::persistence::cached_entries(t.base);
                 // With the handoff gone the transition changes nothing, and the call has to
                 // report this as an error. The waiting hold from the stage before remains, which
                 // is why that row expects a hold but no stage.
                 changed.front().handoff.reset();
                 storage::persistence::store_session_entries(t.base, changed);
             };
         },
         "Internal error: Could not prepare exact replay operation 'op-q-1' for session '" + base + "'.",
         std::nullopt, waiting, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(server->mutex);
            // The rows share one fixture, so the reply, ledger, canceller, gate and runs are all
            // set back before each of them.
            server->answer = ReplayAnswer{ReplayAnswer::Kind::Answer, {{"outcome", "detachedForReplay"}}, {}};
        }
        // Recorded again because an earlier row may have revoked it; without an acceptance in the
        // ledger the handoff would stop too early.
        testing::record_acceptance(*settings, base, "op-q-1", "turn-1");
        canceller->targets.clear();
        canceller->answer = AbortStatus::Stopped;
        canceller->on_abort = [this] { running(false); };
        services->step_gate = std::make_shared<platform::async::Semaphore>(0);  // the started send waits
        agents::claude::run::RUNS().clear();
        ASSERT_TRUE(write(base, {accepted_entry()}));
        running(true);
        // Runs after the defaults and after the turn is switched on, so a row can override any of
        // them.
        c.setup(*this);
        // The send count runs on across the rows, so the check below needs this row's starting
        // value.
        const auto steps_before = services->call_count();
        // Renaming the table makes the ledger unreadable during the call only. It is renamed back
        // before revoked() and the next row need it.
        if (c.break_ledger) exec("ALTER TABLE chat_operation_ledger RENAME TO chat_operation_ledger_moved");
        auto result = call();
        if (c.break_ledger) exec("ALTER TABLE chat_operation_ledger_moved RENAME TO chat_operation_ledger");
        if (c.answer == "updated" || c.answer == "blocked" || c.answer == "loaded") {
            ASSERT_TRUE(result) << result.error().to_string();
            const auto expected = c.answer == "updated"   ? WorkspaceChatOutboxOutcome::Updated
                                  : c.answer == "blocked" ? WorkspaceChatOutboxOutcome::Blocked
                                                          : WorkspaceChatOutboxOutcome::Loaded;
            EXPECT_EQ(result->outcome, expected);
            EXPECT_FALSE(result->accepted_operation);
            EXPECT_EQ(result->entries, stored());
        } else {
            ASSERT_FALSE(result);
            // Compared as a prefix, since the database may add its own details after the text.
            EXPECT_TRUE(result.error().to_string().starts_with(c.answer)) << result.error().to_string();
        }
        // What a restart finds: the stage, verified by its fingerprint.
        const auto kept_list = stored();
        const auto& kept = only(kept_list);
        // A stored handoff whose fingerprint does not fit is loaded with this error, so its
        // absence shows that the fingerprint was stored correctly.
        EXPECT_NE(kept.error, std::optional<std::string>(model::persisted::kUnverifiedEntryError));
        EXPECT_EQ(kept.handoff ? std::optional<Stage>(kept.handoff->phase) : std::nullopt, c.stage);
        EXPECT_EQ(kept.hold_reason, c.hold);
        // Only the dedicated stage turns the entry into a queued one. At the earlier stages it
        // stays in sending, with auto drain off, so the drain does not pick it up by itself.
        const bool dedicated = c.stage == Stage::Dedicated;
        EXPECT_EQ(kept.auto_drain, dedicated);
        EXPECT_EQ(kept.status, dedicated ? WorkspaceChatOutboxStatus::Queued : WorkspaceChatOutboxStatus::Sending);
        // The entry keeps its own acceptance even where the ledger's was revoked; it is dropped
        // only with the move to the dedicated stage.
        EXPECT_EQ(kept.accepted.has_value(), !dedicated);
        EXPECT_EQ(kept.error, accepted_entry().error);
        EXPECT_EQ(kept.updated_at, accepted_entry().updated_at);
        EXPECT_EQ(revoked(), c.revokes == 1);
        EXPECT_EQ(canceller->targets.size(), c.stops);
        if (dedicated) {
            // The started send reaches its step before the gate opens: one still on
            // its way would take the next case's closed gate and keep the scope locked.
            ASSERT_TRUE(tovalo::testing::eventually([&] { return services->call_count() == steps_before + 1; }));
        }
        // More permits than this row can use, so neither the started send nor a drain after it is
        // left waiting.
        services->step_gate->add_permits(100);
        ASSERT_TRUE(quiet());
    }
}

// A request that fits no accepted entry is not an error. It answers Loaded and leaves the row, the
// events, the ledger and the run alone.
TEST_F(StopAndSendNowTest, RequestsThatNameNoAcceptedEntryChangeNothing) {
    running(true);  // a run owns the scope: the load starts no drain
    auto queued = accepted_entry();
    queued.status = WorkspaceChatOutboxStatus::Queued;
    queued.accepted.reset();
    auto off_by_one = request();
    // The entry was accepted by turn-1, so this caller has an outdated view of the session.
    off_by_one.expected_turn_id = "turn-2";
    auto other_session = request();
    // The ids are right but the session is the child's, and the entry is stored under the base
    // session.
    other_session.session_id = child;
    struct Case {
        const char* name;
        Entry stored_entry;
        Request request;
    } cases[] = {
        {"the entry is still queued", queued, request()},
        {"the expected turn differs by one character", accepted_entry(), off_by_one},
        {"the entry lives in another session", accepted_entry(), other_session},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write(base, {c.stored_entry}));
        // Taken after the setup write, so any write or event from the call itself would show.
        const auto row_before = row(base);
        const auto events_before = outbox_events().size();
        auto result = call(c.request);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->outcome, WorkspaceChatOutboxOutcome::Loaded);
        EXPECT_EQ(row(base), row_before);
        EXPECT_EQ(outbox_events().size(), events_before);
    }
    // Checked over all three requests: they are turned away before the preflight, the first step
    // that goes beyond reading the list.
    EXPECT_EQ(services->preflights.load(), 0);
    EXPECT_EQ(detach_requests(), 0u);
    EXPECT_FALSE(revoked());
    EXPECT_TRUE(canceller->targets.empty());
}

// The entry is compared again after the preflight, because it can be edited while the preflight is
// under way.
TEST_F(StopAndSendNowTest, AnEntryEditedBeforeTheHandoffIsLeftAlone) {
    running(true);
    ASSERT_TRUE(write(base, {accepted_entry()}));
    auto edited = accepted_entry();
    edited.user_text = "Hello, edited";
    // The edit is made inside the preflight, after the request was matched. Ids and acceptance
    // stay the same, so a second look at the ids alone would miss it.
    services->on_preflight = [&] { storage::persistence::store_session_entries(base, {edited}); };
    auto result = call();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->outcome, WorkspaceChatOutboxOutcome::Loaded);
    EXPECT_EQ(stored(), Entries{edited});
    EXPECT_EQ(detach_requests(), 0u);
    EXPECT_FALSE(revoked());
    EXPECT_TRUE(canceller->targets.empty());
}

// The preflight runs before the first stage is written. A refusal is therefore an error without
// traces: no handoff in the row and no request to the agent.
TEST_F(StopAndSendNowTest, ARefusedSelectionChangesNothing) {
    running(true);
    ASSERT_TRUE(write(base, {accepted_entry()}));
    const auto row_before = row(base);
    services->preflight_refusal = "The selected model is no longer available.";
    auto result = call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(result.error().to_string(), "Validation error: The selected model is no longer available.");
    EXPECT_EQ(row(base), row_before);
    EXPECT_EQ(detach_requests(), 0u);
}

// Stages are not resumed. A new call for the same entry begins at Requested whatever stage was
// stored, and has to prove again that the message may be replayed.
TEST_F(StopAndSendNowTest, ASecondCallStartsAgainAtRequested) {
    ASSERT_TRUE(write(base, {accepted_entry()}));
    running(true);
    // Left at "replay-authorized": the run did not settle.
    canceller->answer = AbortStatus::Unknown;
    canceller->on_abort = nullptr;
    ASSERT_EQ(MUST(call()).outcome, WorkspaceChatOutboxOutcome::Blocked);
    // The message is stored as authorized while the turn is still registered, because the hook
    // that would settle it was removed.
    ASSERT_EQ(only(stored()).handoff->phase, Stage::ReplayAuthorized);
    // The stopped turn is gone by now: back to "requested", then blocked.
    running(false);
    // No turn is active now, so the call stops before it asks the agent anything, at an earlier
    // stage than the first call reached.
    ASSERT_EQ(MUST(call()).outcome, WorkspaceChatOutboxOutcome::Blocked);
    EXPECT_EQ(only(stored()).handoff->phase, Stage::Requested);
    EXPECT_EQ(only(stored()).hold_reason, kReplayAuthorizedHold) << "only a later stage replaces the hold";

    // The first call revoked the ledger's acceptance; the running turn
    // accepts the message again, and now it goes all the way.
    testing::record_acceptance(*settings, base, "op-q-1", "turn-1");
    running(true);
    server->answer.result = {{"outcome", "applied"}};
    // This call stops at "applied", which shows that one blocked attempt does not prevent the next
    // from completing.
    ASSERT_EQ(MUST(call()).outcome, WorkspaceChatOutboxOutcome::Blocked);
    server->answer.result = {{"outcome", "detachedForReplay"}};
    canceller->answer = AbortStatus::Stopped;
    canceller->on_abort = [this] { running(false); };
    services->step_gate = std::make_shared<platform::async::Semaphore>(0);
    const auto steps_before = services->call_count();
    auto result = call();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->outcome, WorkspaceChatOutboxOutcome::Updated);
    // The move to the dedicated stage clears the hold that the blocked calls left behind.
    EXPECT_FALSE(only(result->entries).hold_reason);
    // The started send is at its step before the test lets it end and looks for quiet.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return services->call_count() == steps_before + 1; }));
    services->step_gate->add_permits(100);
    ASSERT_TRUE(quiet());
}

// The fingerprint ties a stored handoff to its entry. If it does not fit on loading, the entry is
// kept but held, so nothing is sent on the strength of a handoff that cannot be verified.
TEST_F(StopAndSendNowTest, AStoredHandoffWithAnAlteredFingerprintReloadsHeld) {
    ASSERT_TRUE(write(base, {accepted_entry()}));
    running(false);
    // With no turn running the call stops at Requested, an easy way to get a stored handoff with a
    // real fingerprint.
    ASSERT_EQ(MUST(call()).outcome, WorkspaceChatOutboxOutcome::Blocked);
    auto array = nlohmann::json::parse(*row(base));
    ASSERT_TRUE(array.at(0).contains("handoff"));
    auto& fingerprint = array.at(0).at("handoff").at("fingerprint");
    auto text = fingerprint.get<std::string>();
    // Changes the last character to one that surely differs: a "0" becomes "1", anything else
    // becomes "0".
    text.back() = text.back() == '0' ? '1' : '0';
    fingerprint = text;
    // The altered text is decoded directly, so the row in the database stays as it was.
    const auto reloaded = MUST(storage::persistence::decode_stored_entries(array.dump(), base));
    const auto& held = only(reloaded);
    EXPECT_EQ(held.queue_id, "q-1");
    EXPECT_EQ(held.error, std::optional<std::string>(model::persisted::kUnverifiedEntryError));
    EXPECT_FALSE(held.auto_drain);
    // The stored status was sending; after the reload the entry is queued with auto drain off, so
    // it waits for the user.
    EXPECT_EQ(held.status, WorkspaceChatOutboxStatus::Queued);
}

// The scope's lock is held across every wait of the call: an interrupt of a
// session in the same scope waits for it.
TEST_F(StopAndSendNowTest, TheScopeStaysLockedAcrossTheCall) {
    ASSERT_TRUE(write(base, {accepted_entry()}));
    running(true);
    // With no permits the call stays inside the stop until the test lets it go on.
    canceller->gate = std::make_shared<platform::async::Semaphore>(0);
    // An unknown result without a settled turn ends in a blocked answer, so no send is started
    // that could hold the lock longer than the call.
    canceller->answer = AbortStatus::Unknown;
    canceller->on_abort = nullptr;
    auto stopping = tovalo::testing::start(rt, stop_and_send_now(app, request()));
    // The target is recorded before the gate, so a non-empty list means the call has reached the
    // stop and is about to wait there.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        std::lock_guard lock(canceller->mutex);
        return !canceller->targets.empty();
    }));
    const auto parked_before = tovalo::testing::parked_now();
    auto interrupt = tovalo::testing::start(rt, runs::registry::lock_outbox_start_cancel_scope(child));
    // Being parked on a lock proves that the interrupt is waiting for the scope; merely not being
    // done could also mean that it had not started.
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before));
    EXPECT_FALSE(interrupt.done());
    canceller->gate->add_permits(1);
    ASSERT_TRUE(stopping.wait());
    EXPECT_EQ(MUST(stopping.take()).outcome, WorkspaceChatOutboxOutcome::Blocked);
    // Once the call has ended, the interrupt gets the lock.
    EXPECT_TRUE(interrupt.wait());
}

} // namespace
} // namespace tovalo::chat::outbox::stop_and_send_now
