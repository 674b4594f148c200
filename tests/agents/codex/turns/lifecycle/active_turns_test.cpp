// The active Codex turn registry and the turn-start slot: which starts and
// registrations a session allows, what a guard removes, and what its drop
// sends to the app-server.
#include "agents/codex/turns/lifecycle/active_turns.hpp"

#include "agents/codex/runs/app_server_runs.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "agents/codex/turns/lifecycle/turn_start.hpp"
#include "lifecycle_testing.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tovalo::agents::codex::turns::lifecycle {
namespace {

using active_turns::active_codex_app_server_turn;
using testing_support::LifecycleTest;
using turn_start::claim_codex_app_server_turn_start;
using tovalo::testing::eventually;

class TurnStartClaims : public LifecycleTest {};

TEST_F(TurnStartClaims, RefusesARunThatIsNotCurrentOrIsFinalizing) {
    const auto run = begin_run(session);
    auto stale = claim_codex_app_server_turn_start(session, "other-run", "t");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Refused to start a Codex app-server turn because run 'other-run' is not current");
    // The run id is a real one, but it belongs to another session. A run is current only within
    // its own session, so this gets the same refusal as an unknown id.
    auto no_run = claim_codex_app_server_turn_start(fresh("s-"), run, "t");
    ASSERT_FALSE(no_run);
    EXPECT_EQ(no_run.error(), "Refused to start a Codex app-server turn because run '" + run + "' is not current");

    ASSERT_TRUE(chat::runs::registry::mark_chat_run_finalizing(session, run));
    auto finalizing = claim_codex_app_server_turn_start(session, run, "t");
    ASSERT_FALSE(finalizing);
    EXPECT_EQ(finalizing.error(), "Refused to start a Codex app-server turn because run '" + run + "' is finalizing");
    // Finalizing can be undone, and the same claim is then accepted. The guard it returns is a
    // temporary that dies with the statement, so the slot is free again at once.
    chat::runs::registry::cancel_chat_run_finalization(session, run);
    EXPECT_TRUE(claim_codex_app_server_turn_start(session, run, "t"));
}

TEST_F(TurnStartClaims, ASecondClaimWaitsForTheFirstGuardAndNamesItsRun) {
    const auto run = begin_run(session);
    std::uint64_t first_id = 0;
    {
        auto first = claim_codex_app_server_turn_start(session, run, "t");
        ASSERT_TRUE(first);
        first_id = first->claim_id();
        // The slot belongs to the session, so even the same run and thread cannot take it twice.
        // The second call returns its error immediately and does not block until the first guard
        // goes.
        auto second = claim_codex_app_server_turn_start(session, run, "t");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(),
                  "A Codex app-server turn is already starting for run '" + run + "' in session '" + session + "'");
        EXPECT_TRUE(turn_start::starting_codex_app_server_turn(session));
    }
    EXPECT_FALSE(turn_start::starting_codex_app_server_turn(session)) << "the dropped guard frees the slot";
    auto third = claim_codex_app_server_turn_start(session, run, "t");
    ASSERT_TRUE(third);
    // If the first claim got id 7, the refused one took 8 and the third must be at least 9, hence
    // greater than first_id + 1.
    EXPECT_GT(third->claim_id(), first_id + 1) << "the refused claim used up an id too";
}

TEST_F(TurnStartClaims, ADroppedGuardFreesOnlyItsOwnSlot) {
    const auto run = begin_run(session);
    const auto other_session = fresh("s-");
    const auto other_run = begin_run(other_session);
    auto mine = claim_codex_app_server_turn_start(session, run, "t");
    ASSERT_TRUE(mine);
    // A guard of an older claim of the session (its slot long released) removes nothing.
    {
        // Built by hand with the right session but an id one below the live claim. Its destructor
        // must compare the id as well as the session, or a late guard would free a slot that a
        // newer start holds.
        turn_start::CodexAppServerTurnStartGuard stale(session, mine->claim_id() - 1);
    }
    EXPECT_TRUE(turn_start::starting_codex_app_server_turn(session));
    {
        auto theirs = claim_codex_app_server_turn_start(other_session, other_run, "t2");
        ASSERT_TRUE(theirs);
    }
    // Dropping the other session's guard must not touch this session's slot, which `mine` still
    // holds.
    EXPECT_TRUE(turn_start::starting_codex_app_server_turn(session));
    EXPECT_FALSE(turn_start::starting_codex_app_server_turn(other_session));
}

TEST_F(TurnStartClaims, AnActiveTurnOfAnotherRunOrThreadBlocksAFollowUpOfTheSameDoesNot) {
    const auto run = begin_run(session);
    keep_turn(session, run, "t", "u1");
    // The accepted claim is not stored, so its guard frees the slot at the end of the statement.
    // If it were kept, the next claim would fail with the "already starting" error and never reach
    // the ownership check.
    EXPECT_TRUE(claim_codex_app_server_turn_start(session, run, "t")) << "a follow-up turn of the same run and thread";
    auto other_thread = claim_codex_app_server_turn_start(session, run, "t-other");
    ASSERT_FALSE(other_thread);
    EXPECT_EQ(other_thread.error(), "Refused to start Codex app-server turn for run '" + run +
                                        "' because another run or thread owns the session");
}

// Both results are stored here and not dropped inside the tasks. A guard that died in its task
// would free the session early, and the other side could then get in too without any fault in the
// ordering.
struct RaceOutcome {
    std::optional<turn_start::CodexAppServerTurnStartGuard> claim;
    std::optional<active_turns::RegisteredCodexAppServerTurn> turn;
    std::atomic<int> done{0};
};

platform::async::Task<void> claim_in_task(std::string session, std::string run, RaceOutcome* out) {
    if (auto g = claim_codex_app_server_turn_start(session, run, "thread-a")) out->claim.emplace(std::move(*g));
    // Counted on refusal too, and as the last access to `out`. The object lives on the test's
    // stack, and the atomic increment after the write makes the stored optional visible to the
    // thread that reads 2.
    ++out->done;
    co_return;
}

platform::async::Task<void> register_in_task(std::shared_ptr<app_server::CodexAppServerClient> client,
                                             std::string session, std::string run, RaceOutcome* out) {
    // The same run as the claim, but on "thread-b" instead of "thread-a". The conflict is between
    // the threads, as a claim and a registration for one run and one thread may coexist.
    if (auto r = active_turns::register_codex_app_server_turn(client, session, run, "thread-b", "u", {}, nullptr)) {
        out->turn.emplace(std::move(*r));
    }
    ++out->done;
    co_return;
}

TEST_F(TurnStartClaims, ClaimsRacingRegistrationsNeverLetTwoRunsIn) {
    // Per round a claim of thread A races a registration on thread B: the
    // fence orders them, so exactly one of the two gets the session.
    auto rt = tovalo::testing::make_runtime(nullptr, 4);
    for (int round = 0; round < 50; ++round) {
        // A new session per round, so nothing left by an earlier round can decide the next one.
        const auto s = fresh("s-");
        const auto run = begin_run(s);
        RaceOutcome out;
        platform::async::spawn(*rt, claim_in_task(s, run, &out));
        platform::async::spawn(*rt, register_in_task(client, s, run, &out));
        ASSERT_TRUE(eventually([&] { return out.done.load() == 2; }));
        // If the claim comes first, its pending start refuses the registration; if the
        // registration comes first, its active turn refuses the claim. A sum of 2 would mean that
        // both got in, and 0 that they refused each other.
        EXPECT_EQ(int(out.claim.has_value()) + int(out.turn.has_value()), 1) << "round " << round;
        // An uncleared turn guard would send an abandon when it is dropped. The claim's guard
        // needs no such step, since it only frees its slot.
        if (out.turn) out.turn->guard.clear();
    }
}

class TurnRegistry : public LifecycleTest {};

TEST_F(TurnRegistry, RegistrationFollowsThePendingStart) {
    const auto run = begin_run(session);
    // With no start pending, nothing restricts a registration, so even a run and thread that do
    // not exist pass this check.
    EXPECT_TRUE(turn_start::starting_codex_app_server_turn_allows_registration(session, "any", "thread"));
    auto start = claim_codex_app_server_turn_start(session, run, "t");
    ASSERT_TRUE(start);
    EXPECT_FALSE(turn_start::starting_codex_app_server_turn_allows_registration(session, run, "t-other"));
    auto refused = register_turn(session, run, "t-other", "u");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Refused to register Codex app-server turn '" + run +
                                   ":t-other:u' because another turn start owns the session");
    EXPECT_FALSE(active_codex_app_server_turn(session));
    // The start guard is still held. A pending start keeps others out, but lets in the turn of its
    // own run and thread, which is how a started turn gets registered.
    auto allowed = register_turn(session, run, "t", "u");
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(active_codex_app_server_turn(session)->turn_id, "u");
    allowed->guard.clear();
}

TEST_F(TurnRegistry, AFinalizingRunOrAnotherRunsTurnIsRefused) {
    const auto run = begin_run(session);
    ASSERT_TRUE(chat::runs::registry::mark_chat_run_finalizing(session, run));
    auto finalizing = register_turn(session, run, "t", "u");
    ASSERT_FALSE(finalizing);
    EXPECT_EQ(finalizing.error(),
              "Refused to register Codex app-server turn '" + run + ":u' because its run is finalizing");
    EXPECT_FALSE(finalizing.has_value());
    // The marker would tie the session to a run that was refused, so the checks have to come
    // before it is written.
    EXPECT_FALSE(runs::app_server_runs::codex_app_server_run_marker(session)) << "a refusal changes no marker";
    // The run must be out of finalizing again, or keep_turn below would be refused for the same
    // reason.
    chat::runs::registry::cancel_chat_run_finalization(session, run);

    keep_turn(session, run, "t", "u1");
    // The first pair changes only the run and the second only the thread. Either difference alone
    // must be enough to refuse the replacement, and u1 stays active after both.
    for (const auto& [other_run, other_thread] : {std::pair{std::string("run-b"), std::string("t")},
                                                  std::pair{run, std::string("t-other")}}) {
        auto stale = register_turn(session, other_run, other_thread, "u2");
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error(), "Refused to replace active Codex app-server turn '" + run +
                                     ":t:u1' with stale turn '" + other_run + ":" + other_thread +
                                     ":u2' for session '" + session + "'");
    }
    EXPECT_EQ(active_codex_app_server_turn(session)->turn_id, "u1");
}

TEST_F(TurnRegistry, AFurtherTurnReplacesTheEntryAndTheOlderGuardRemovesNothing) {
    const auto run = begin_run(session);
    auto first = register_turn(session, run, "t", "u1");
    ASSERT_TRUE(first);
    auto second = register_turn(session, run, "t", "u2");
    ASSERT_TRUE(second);
    EXPECT_EQ(active_codex_app_server_turn(session)->turn_id, "u2");
    // The registry entry owned the sending end of u1's control channel. A reader still waiting on
    // the older turn therefore sees its channel end instead of hanging.
    EXPECT_TRUE(first->control.finished()) << "the replaced record's sender is gone";
    // The older guard still names u1 while the entry is now u2. Clearing it must compare the turn,
    // or the late clean-up of a finished turn would remove its successor.
    first->guard.clear();
    EXPECT_EQ(active_codex_app_server_turn(session)->turn_id, "u2");
    second->guard.clear();
    EXPECT_FALSE(active_codex_app_server_turn(session));
    EXPECT_TRUE(client->take_abandons().empty()) << "cleared guards abandon nothing";
}

TEST_F(TurnRegistry, RegistrationRestoresTheRunItsMarkerAndRecordsItsAccess) {
    // No run is begun for this session, so whatever the run registry knows about it afterwards was
    // put there by the registration.
    const std::string s = fresh("s-");
    const std::string run = "run-restored";
    app_server::types::turn_requests::CodexAppServerTurnRequest request;
    // The client's message id comes back as the run's primary operation id. The working directory
    // and the access mode of the same request become the run's recorded access, with ReadOnly
    // stored as the text "read-only".
    request.client_user_message_id = "op-1";
    request.options.cwd = "/project";
    request.options.access_mode = ::tovalo::runtime::ChatAccessMode::ReadOnly;
    auto registered = register_turn(s, run, "t", "u", request);
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(chat::runs::registry::active_chat_run_id(s), run) << "the dropped chat run comes back";
    EXPECT_EQ(runs::app_server_runs::codex_app_server_run_marker(s), run);
    EXPECT_EQ(chat::runs::registry::active_chat_run_primary_operation_id(s), "op-1");
    const auto access = chat::runs::registry::active_chat_run_access(s, run);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->project_directory, "/project");
    EXPECT_EQ(access->access_mode, "read-only");
    EXPECT_EQ(active_codex_app_server_turn(s)->runtime.storage_profile_id, "storage");
    registered->guard.clear();
    // The run came from the registration and not from begin_run, so the test finishes it itself
    // after the turn is cleared.
    chat::runs::registry::finish_chat_run(s, run);
}

TEST_F(TurnRegistry, TheControlChannelReachesTheReaderAndHoldsSixteen) {
    const auto run = begin_run(session);
    keep_turn(session, run, "t", "u");
    const auto turn = active_codex_app_server_turn(session);
    ASSERT_TRUE(turn && turn->control);
    const auto control = [] {
        return active_turns::TurnControl{app_server::types::turn_requests::turn_control::TerminalStatus{}};
    };
    // Nothing reads during the loop, so every send has to fit into the buffer. One more must fail
    // at once, as try_send does not wait for room.
    for (std::size_t i = 0; i < active_turns::kTurnControlCapacity; ++i) {
        EXPECT_TRUE(turn->control->try_send(control())) << i;
    }
    EXPECT_FALSE(turn->control->try_send(control())) << "a full channel refuses";
    // The receiving end is kept in the fixture's `turns` by keep_turn. That it yields a message
    // shows that the sender found through the registry belongs to the same channel.
    EXPECT_TRUE(turns.back().control.try_recv());
}

TEST_F(TurnRegistry, ADroppedUnclearedGuardRemovesTheEntryAndAbandonsOnce) {
    const auto run = begin_run(session);
    {
        auto cleared = register_turn(session, run, "t", "u1");
        ASSERT_TRUE(cleared);
        // clear() is the orderly end: it removes the entry, and the destructor that follows then
        // has nothing to abandon. The next block leaves it out on purpose.
        cleared->guard.clear();
    }
    {
        auto dropped = register_turn(session, run, "t", "u2");
        ASSERT_TRUE(dropped);
    }
    EXPECT_FALSE(active_codex_app_server_turn(session)) << "removed at once";
    std::vector<std::string> abandons;
    // The entry is gone as soon as the guard is, but the abandon reaches the client later, so it
    // is polled for. take_abandons() empties the client's list, so each batch has to be collected.
    ASSERT_TRUE(eventually([&] {
        for (auto& a : client->take_abandons()) abandons.push_back(std::move(a));
        return !abandons.empty();
    }));
    EXPECT_EQ(abandons, std::vector<std::string>{"t:u2"}) << "only the uncleared turn, once";
}

TEST_F(TurnRegistry, AGuardDroppedFromAnotherTaskAbandonsItsTurn) {
    const auto run = begin_run(session);
    auto registered = register_turn(session, run, "t", "u");
    ASSERT_TRUE(registered);
    auto rt = tovalo::testing::make_runtime();
    // The guard sits in a shared optional so that reset() inside the task runs its destructor
    // there and not on the test's thread.
    auto guard = std::make_shared<std::optional<active_turns::ActiveCodexAppServerTurnGuard>>(
        std::move(registered->guard));
    tovalo::testing::run(*rt, [](auto g) -> platform::async::Task<void> {
        g->reset();
        co_return;
    }(guard));
    EXPECT_FALSE(active_codex_app_server_turn(session));
    std::vector<std::string> abandons;
    ASSERT_TRUE(eventually([&] {
        for (auto& a : client->take_abandons()) abandons.push_back(std::move(a));
        return !abandons.empty();
    }));
    EXPECT_EQ(abandons, std::vector<std::string>{"t:u"});
}

TEST_F(TurnRegistry, ProfilesInUseCountBothProfilesOfARunningTurn) {
    const auto run = begin_run(session);
    // The client is replaced before the turn is registered, because the turn records the runtime
    // of the client it is given. Fresh ids keep turns of other sessions from counting for these
    // profiles.
    client = std::make_shared<testing_support::QueuedCommandsClient>(fresh("storage-"), fresh("exec-"));
    const auto storage = client->runtime().storage_profile_id;
    const auto execution = client->runtime().execution_profile_id;
    EXPECT_FALSE(active_turns::has_active_codex_app_server_turns_for_profile(execution));
    keep_turn(session, run, "t", "u");
    EXPECT_TRUE(active_turns::has_active_codex_app_server_turns_for_profile(storage));
    // A profile counts as in use in either role. Checking only the storage profile would miss a
    // turn that runs under a different execution profile.
    EXPECT_TRUE(active_turns::has_active_codex_app_server_turns_for_profile(execution));
    EXPECT_FALSE(active_turns::has_active_codex_app_server_turns_for_profile(fresh("p-")));
}

TEST_F(TurnRegistry, TranscriptClaimsAndSettlement) {
    const auto run = begin_run(session);
    const auto thread = fresh("t-");
    keep_turn(session, run, thread, "u");
    // The refusals are tried before the claim that succeeds: success marks the run as finalizing,
    // and from then on the turn start in the next block would be refused.
    EXPECT_FALSE(active_turns::claim_transcript_run_outcome_turn(session, run, thread, "other-turn"));
    {
        auto start = claim_codex_app_server_turn_start(session, run, thread);
        ASSERT_TRUE(start);
        EXPECT_FALSE(active_turns::claim_transcript_run_outcome_turn(session, run, thread, "u"))
            << "a further turn of the run is starting";
    }
    EXPECT_TRUE(active_turns::claim_transcript_run_outcome_turn(session, run, thread, "u"));
    EXPECT_TRUE(chat::runs::registry::chat_run_is_finalizing(session, run));

    auto owner = thread_owners::try_claim_codex_thread_owner(thread, session, run, std::nullopt);
    ASSERT_TRUE(owner);
    // Settlement must match the exact turn before it changes anything. Otherwise a late call for
    // another turn would release the thread while this one still owns it.
    EXPECT_FALSE(active_turns::settle_finalizing_codex_app_server_turn(session, run, thread, "other-turn"));
    EXPECT_TRUE(thread_owners::codex_thread_owner(thread)) << "nothing settled, nothing released";
    // One call removes the active turn and releases the thread's owner together, so neither is
    // left behind to block a later run on this thread.
    EXPECT_TRUE(active_turns::settle_finalizing_codex_app_server_turn(session, run, thread, "u"));
    EXPECT_FALSE(active_codex_app_server_turn(session));
    EXPECT_FALSE(thread_owners::codex_thread_owner(thread));
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle
