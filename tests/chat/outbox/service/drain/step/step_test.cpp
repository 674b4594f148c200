// One drain step on real storage with a scripted agent: where an entry may go,
// the claim against the chosen snapshot, the re-reads, failures before the
// send, and what each answer of the send execution makes of the entry.
#include "chat/outbox/service/drain/step/step_fixture.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/drain/passes.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/outbox/service/send_attempt/handling.hpp"

#include <algorithm>
#include <mutex>

namespace tovalo::chat::outbox::service::drain::testing {
namespace {

using contracts::ChatSendStatus;
using send::ChatSendError;

// Every test arranges stored entries and a scripted answer, runs one step or a whole pass, then
// checks three things: the outcome, the stored entry and the calls the agent received. A step
// first decides whether the entry may go at all, claims it only if it still equals the chosen
// snapshot, reads it back, sends it and turns the answer into a new state. It either finishes with
// a result or tells the pass to continue with the next entry. The tests follow that order, then
// cover the wake of the scope, messages between sessions and the preflight.
TEST_F(DrainStepTest, ASubmittedMessageIsClaimedSentOnceAndRemovedAndTheNextGoesInTheSamePass) {
    ASSERT_TRUE(write(base, {entry("q-1", base), entry("q-2", base)}));
    // The answer carries an operation id that neither entry has. This shows that the pass reports
    // the send's own result, while the requests carry the ids of the entries.
    paths->answer = result_with(ChatSendStatus::Sent, "op-sent");
    auto pass = await(drain_session_entries(app, base));
    ASSERT_TRUE(pass) << pass.error().to_string();
    EXPECT_EQ(pass->outcome, WorkspaceChatOutboxOutcome::Sent);
    EXPECT_EQ(pass->accepted_operation, result_with(ChatSendStatus::Sent, "op-sent"));
    EXPECT_TRUE(pass->entries.empty());
    EXPECT_TRUE(stored(base).empty());
    const auto calls = paths->taken_calls();
    // Two entries with two calls each. The first step continues because q-2 is waiting; the second
    // finds nothing behind it and ends the pass as sent.
    ASSERT_EQ(calls.size(), 4U) << "a preflight and a start per entry";
    ASSERT_EQ(paths->requests.size(), 2U);
    EXPECT_EQ(paths->requests[0].operation_id, "op-q-1");
    EXPECT_EQ(paths->requests[1].operation_id, "op-q-2");
}

// A pass of the normal lane does not settle an entry that a send outside the
// lanes (stop-and-send-now, the interrupt step) claimed: it waits for the
// start/cancel lock that such a send holds until its run is registered, and
// then leaves the entry to that run.
TEST_F(DrainStepTest, APassLeavesAnEntryThatASendOutsideTheLanesClaimed) {
    // hold_lanes added the base session's normal lane at index 0 and its steer lane at index 1.
    lanes[1].reset(); // the base session's steer lane does not run
    auto claimed = entry("q-1", base);
    claimed.status = WorkspaceChatOutboxStatus::Sending;
    ASSERT_TRUE(write(base, {claimed}));
    std::optional<runs::registry::OutboxStartCancelGuard> send_lock;
    send_lock.emplace(await(runs::registry::lock_outbox_start_cancel_scope(base)));
    auto pass = tovalo::testing::start(rt, drain_session_entries(app, base));
    // The test is the first user of the lock and the waiting pass the second. A pass that ends
    // without waiting stops the poll as well, and the assertion below reports it.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] { return pass.done() || runs::registry::outbox_start_cancel_lock_users(base) == 2; }));
    ASSERT_FALSE(pass.done()) << "the pass settled the entry without the lock";
    // The run must be registered before the lock is released, or the pass could find the entry
    // without an owner.
    start_run(base, "run-now");
    send_lock.reset();
    ASSERT_TRUE(pass.wait());
    const auto result = pass.take();
    stop_run(base, "run-now");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->outcome, WorkspaceChatOutboxOutcome::Blocked);
    EXPECT_EQ(stored_entry(base, "q-1"), claimed);
    EXPECT_TRUE(paths->taken_calls().empty()) << "the agent's history was asked";
}

TEST_F(DrainStepTest, TheEndingsBeforeTheSend) {
    struct Case {
        std::string name;
        // Sets up the stored state and returns what the step will be told it chose. The two differ
        // in the last two cases, where the outbox has moved on.
        std::function<WorkspaceChatOutboxEntry(DrainStepTest&)> arrange;  // the expected snapshot
        bool steer_lane = false;
        std::string expected;  // "blocked", "continue", ...
    };
    // Blocked means the entry can't go now, so the pass ends. Continue means the choice was out of
    // date and the pass should look again. In all five cases nothing is claimed and nothing is
    // sent.
    const std::vector<Case> cases{
        {"a queue entry while another run is active in the scope",
         [](DrainStepTest& t) {
             t.start_run(t.child, "run-child");
             auto e = t.entry("q-1", t.base);
             EXPECT_TRUE(t.write(t.base, {e}));
             return e;
         },
         false, "finished blocked"},
        {"a steer entry written against a finished run",
         [](DrainStepTest& t) {
             t.start_run(t.base, "run-new");
             auto e = t.entry("q-1", t.base);
             e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
             // The entry may steer only the run it was written for. "run-old" is not the active
             // "run-new", so it stays queued and does not reach the wrong run.
             e.expected_active_run_id = "run-old";
             EXPECT_TRUE(t.write(t.base, {e}));
             return e;
         },
         false, "finished blocked"},
        {"the steer lane without a run",
         [](DrainStepTest& t) {
             auto e = t.entry("q-1", t.base);
             e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
             EXPECT_TRUE(t.write(t.base, {e}));
             return e;
         },
         true, "finished blocked"},
        {"a head edited after it was chosen",
         [](DrainStepTest& t) {
             auto e = t.entry("q-1", t.base);
             auto edited = e;
             // Both ids still match; only the text differs. The claim compares the whole entry, so
             // a message edited after it was chosen is not sent in its old form.
             edited.prompt_text = "Edited";
             EXPECT_TRUE(t.write(t.base, {edited}));
             return e;
         },
         false, "continue"},
        {"an emptied outbox",
         [](DrainStepTest& t) {
             EXPECT_TRUE(t.write(t.base, {}));
             return t.entry("q-1", t.base);
         },
         false, "continue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = c.arrange(*this);
        // Read after the arrangement and before the step, so any claim would show up as a
        // difference.
        const auto before = stored(base);
        auto outcome = step(expected, c.steer_lane);
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        if (c.expected == "continue") {
            ASSERT_TRUE(continued(*outcome));
            EXPECT_FALSE(continued(*outcome)->accepted);
        } else {
            ASSERT_TRUE(finished(*outcome));
            EXPECT_EQ(finished(*outcome)->result.outcome, WorkspaceChatOutboxOutcome::Blocked);
            EXPECT_EQ(finished(*outcome)->result.entries, before);
        }
        EXPECT_EQ(stored(base), before) << "nothing was claimed";
        EXPECT_TRUE(paths->requests.empty());
        // A run left from one case would count as active in the scope for the next one and change
        // its result.
        for (const auto& session : {base, child}) {
            if (auto run = runs::registry::active_chat_run_id(session)) stop_run(session, *run);
        }
    }
}

TEST_F(DrainStepTest, OfTwoEntriesSharingBothIdsOnlyTheFirstIsClaimed) {
    auto first = entry("q-1", base);
    // The copy keeps the queue id and the operation id, so an update that matched by id alone
    // would touch both entries.
    auto second = first;
    second.prompt_text = "Second";
    ASSERT_TRUE(write(base, {first, second}));
    // The send never answers for sure: the claimed entry is held, the other stays.
    paths->answer = std::unexpected(ChatSendError::unadmitted("refused"));
    auto outcome = step(first);
    ASSERT_TRUE(outcome);
    const auto after = stored(base);
    // The first entry is held with the refusal and no longer drains by itself. The second must be
    // equal in every field, which shows that neither the claim nor the hold reached it.
    ASSERT_EQ(after.size(), 2U);
    EXPECT_EQ(after[0].error, "refused");
    EXPECT_FALSE(after[0].auto_drain);
    EXPECT_EQ(after[1], second);
    ASSERT_TRUE(continued(*outcome)) << "the second is still drainable";
}

TEST_F(DrainStepTest, AnEntryRemovedBetweenClaimAndReReadContinuesWithoutASend) {
    auto e = entry("q-1", base);
    const auto other = entry("q-9", base);
    ASSERT_TRUE(write(base, {e}));
    // The claim's own follow-up runs after its list reached the cache: the
    // entry leaves the session's list there before the step reads it back.
    follower->on_call = [&] { storage::persistence::store_session_entries(base, Entries{other}); };
    paths->answer = result_with(ChatSendStatus::Sent, "op-q-1");
    auto outcome = step(e);
    // The callback refers to the local `other`, so it is cleared before an assertion can leave the
    // test.
    follower->on_call = nullptr;
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(continued(*outcome));
    EXPECT_FALSE(continued(*outcome)->accepted);
    EXPECT_TRUE(paths->requests.empty());
}

TEST_F(DrainStepTest, TheAnswersOfTheSendExecution) {
    contracts::ChatSendResult accepted = result_with(ChatSendStatus::Sending, "op-q-1");
    accepted.accepted_at = 4000;
    accepted.run_id = "run-1";
    accepted.thread_id = "thread-1";
    accepted.turn_id = "turn-1";
    auto no_turn = accepted;
    // The same acceptance without a turn id. It separates a confirmed handover from one whose
    // delivery remains unconfirmed.
    no_turn.turn_id.reset();
    auto canceled = result_with(ChatSendStatus::Canceled, "op-q-1");
    canceled.completed_at = 1700000007000;
    struct Case {
        std::string name;
        chat::send::ChatSendOutcome answer;
        bool second_entry;  // another drainable entry waits behind
        bool dedicated = false;
        // What the step answers, and the claimed entry afterwards.
        std::string answer_kind;  // "continue" or the finished outcome
        // Whether the step hands on the send's result as the accepted operation.
        bool keeps_result;
        std::optional<WorkspaceChatOutboxStatus> status;  // none: removed
        bool auto_drain = false;
        std::optional<std::string> error = std::nullopt;
        std::optional<std::string> hold_reason = std::nullopt;
    };
    const std::string unconfirmed(send_attempt::handling::kUnconfirmedSend);
    const std::string recovery(ledger::kUnconfirmedDeliveryError);
    // A waiting second entry turns most endings into continue, but not an acceptance on the normal
    // lane or a deferral: those block the pass even with q-2 behind. An entry whose delivery is
    // unsure is held with the recovery error, and the cause goes into `hold_reason`; a plain
    // refusal becomes the error itself. A deferred entry keeps draining by itself unless it has a
    // dedicated handoff, in which case it waits for someone to release it.
    const std::vector<Case> cases{
        {"sent, nothing behind", result_with(ChatSendStatus::Sent, "op-q-1"), false, false, "sent", true, std::nullopt},
        {"sent, another behind", result_with(ChatSendStatus::Sent, "op-q-1"), true, false, "continue", true,
         std::nullopt},
        {"accepted on the normal lane", accepted, true, false, "blocked", true, WorkspaceChatOutboxStatus::Sending, true},
        {"sending without a turn", no_turn, false, false, "blocked", false, WorkspaceChatOutboxStatus::Queued, false,
         recovery, unconfirmed},
        {"canceled", canceled, false, false, "canceled", false, WorkspaceChatOutboxStatus::Queued, false},
        {"canceled, another behind", canceled, true, false, "continue", false, WorkspaceChatOutboxStatus::Queued, false},
        {"deferred, another behind", std::unexpected(ChatSendError::deferred("wait")), true, false, "blocked", false,
         WorkspaceChatOutboxStatus::Queued, true, std::nullopt, "wait"},
        {"deferred, dedicated handoff", std::unexpected(ChatSendError::deferred("wait")), false, true, "blocked", false,
         WorkspaceChatOutboxStatus::Queued, false, std::nullopt, "wait"},
        {"unadmitted", std::unexpected(ChatSendError::unadmitted("refused")), false, false, "blocked", false,
         WorkspaceChatOutboxStatus::Queued, false, "refused"},
        {"unadmitted, another behind", std::unexpected(ChatSendError::unadmitted("refused")), true, false, "continue",
         false, WorkspaceChatOutboxStatus::Queued, false, "refused"},
        {"uncertain", std::unexpected(ChatSendError::uncertain("maybe")), false, false, "blocked", false,
         WorkspaceChatOutboxStatus::Queued, false, recovery, "maybe"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round in a session of its own: the ledger remembers operations.
        const std::string session = base + "::r" + std::to_string(++round);
        insert_session_row(session);
        // Taken before the step, so a drain it wakes can't start on this session and change the
        // entry while it is being checked.
        hold_lanes(session);
        auto e = entry("q-1", session);
        if (c.dedicated) {
            e.handoff = model::records::WorkspaceChatOutboxHandoff{"run-0", "thread-0", "turn-0", "fp",
                                                                   model::records::WorkspaceChatOutboxHandoffStage::Dedicated};
        }
        Entries entries{e};
        if (c.second_entry) entries.push_back(entry("q-2", session));
        ASSERT_TRUE(write(session, entries));
        paths->answer = c.answer;
        auto outcome = await(attempt_next_entry(app, session, e, 1700000001000, std::nullopt, false));
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        // Both kinds of ending can carry an accepted result. It is collected here so that one
        // check serves all rows.
        std::optional<contracts::ChatSendResult> result;
        if (c.answer_kind == "continue") {
            ASSERT_TRUE(continued(*outcome));
            result = continued(*outcome)->accepted;
        } else {
            ASSERT_TRUE(finished(*outcome));
            const auto& r = finished(*outcome)->result;
            EXPECT_EQ(std::string(model::records::wire_name(r.outcome)), c.answer_kind);
            // The result carries the visible entries, so the stored list goes through the same
            // filter before the comparison.
            EXPECT_EQ(r.entries, model::runtime::visible_entries(stored(session)));
            result = r.accepted_operation;
        }
        EXPECT_EQ(result.has_value(), c.keeps_result);
        // The answer is read only for rows that keep it; several other rows hold an error there
        // and have no value to read.
        if (c.keeps_result) EXPECT_EQ(*result, *c.answer);
        const auto after = stored_entry(session, "q-1");
        // An assertion rather than an expectation, because the lines below read the entry. An
        // empty status in the table means that the entry was removed.
        ASSERT_EQ(after.has_value(), c.status.has_value());
        if (after) {
            EXPECT_EQ(after->status, *c.status);
            EXPECT_EQ(after->auto_drain, c.auto_drain);
            EXPECT_EQ(after->error, c.error);
            EXPECT_EQ(after->hold_reason, c.hold_reason);
        }
        // Matches the exact name and so leaves out "canceled, another behind". The time is the
        // `completed_at` of the scripted answer: a cancellation is dated by its completion.
        // Renaming a row in the table would switch off this check or the next one.
        if (c.name == "canceled") EXPECT_EQ(after->updated_at, 1700000007000);
        if (c.name.starts_with("accepted")) {
            ASSERT_TRUE(after->accepted);
            EXPECT_EQ(after->accepted->turn_id, "turn-1");
        }
        if (auto run = runs::registry::active_chat_run_id(session)) runs::registry::finish_chat_run(session, *run);
    }
}

// The wake goes out in the background after the step: a wake that must not
// come is judged against a wake of another scope started after the step.
TEST_F(DrainStepTest, TheScopeDrainStartsAfterAnAnswerButADeferralAndOnlyWithoutARun) {
    contracts::ChatSendResult accepted = result_with(ChatSendStatus::Sending, "op-q-1");
    accepted.accepted_at = 4000;
    accepted.run_id = "run-live";
    accepted.thread_id = "thread-1";
    accepted.turn_id = "turn-1";
    struct Case {
        std::string name;
        chat::send::ChatSendOutcome answer;
        bool steer_into_running_turn;  // the run goes on after the send
        bool wakes;
    };
    const std::vector<Case> cases{
        {"sent", result_with(ChatSendStatus::Sent, "op-q-1"), false, true},
        {"accepted, no run left", accepted, false, true},
        {"unadmitted", std::unexpected(ChatSendError::unadmitted("refused")), false, true},
        {"uncertain", std::unexpected(ChatSendError::uncertain("maybe")), false, true},
        {"deferred", std::unexpected(ChatSendError::deferred("wait")), false, false},
        {"steered into a run that goes on", accepted, true, false},
    };
    std::mutex mutex;
    std::vector<std::string> woken;
    // Spawns are reported from the background, hence the mutex. The observer is declared after the
    // mutex and the list it uses, so it is destroyed before them. Steer drains are ignored.
    commands::ScopedDrainSpawnObserver observer([&](const commands::DrainSpawn& spawn) {
        std::lock_guard lock(mutex);
        if (spawn.kind == commands::DrainSpawnKind::Normal) woken.push_back(spawn.session_id);
    });
    auto was_woken = [&](const std::string& session) {
        std::lock_guard lock(mutex);
        return std::ranges::find(woken, session) != woken.end();
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A base session of its own per round, so no wake of one round lands
        // in another's scope.
        const std::string session = "wake-" + std::to_string(++round) + "-" + base;
        const std::string marker = "marker-" + std::to_string(round) + "-" + base;
        for (const auto& s : {session, marker}) {
            insert_session_row(s);
            // With the lanes held, a spawn is noted by the observer but does not drain anything
            // during the test.
            hold_lanes(s);
        }
        auto e = entry("q-1", session);
        if (c.steer_into_running_turn) {
            exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {session});
            // The run is active before the step and the entry names it, so the steer is allowed
            // and the run is still there when the step decides about the wake.
            start_run(session, "run-live");
            e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
            e.expected_active_run_id = "run-live";
        }
        ASSERT_TRUE(write(session, {e}));
        paths->answer = c.answer;
        auto outcome = await(
            attempt_next_entry(app, session, e, 1700000001000, std::nullopt, c.steer_into_running_turn));
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        if (c.wakes) {
            // The wake comes some time after the step has returned, so it is waited for and not
            // read once.
            EXPECT_TRUE(tovalo::testing::eventually([&] { return was_woken(session); }, std::chrono::seconds(30)));
        } else {
            // Started after the step, through the same road.
            scope::spawn_outbox_scope_drain(app, marker);
            ASSERT_TRUE(tovalo::testing::eventually([&] { return was_woken(marker); }, std::chrono::seconds(30)));
            EXPECT_FALSE(was_woken(session));
        }
        // The steer case leaves its run active by design, and it has to be ended here.
        if (auto run = runs::registry::active_chat_run_id(session)) runs::registry::finish_chat_run(session, *run);
    }
}

TEST_F(DrainStepTest, ACanceledResultWithoutCompletionTimeTakesTheCurrentTime) {
    auto e = entry("q-1", base);
    ASSERT_TRUE(write(base, {e}));
    paths->answer = result_with(ChatSendStatus::Canceled, "op-q-1");
    // One reading of the clock before the step and one after it enclose the time the step must
    // have used.
    const auto before = model::runtime::now_epoch_ms();
    auto outcome = step(e);
    ASSERT_TRUE(outcome);
    const auto after = stored_entry(base, "q-1");
    ASSERT_TRUE(after);
    EXPECT_GE(after->updated_at, before);
    EXPECT_LE(after->updated_at, model::runtime::now_epoch_ms());
}

// On the normal lane the same answer blocks the pass, since a new run occupies the scope. A steer
// goes into a run that is active anyway, so the next steer for that run can follow at once.
TEST_F(DrainStepTest, AnAcceptanceOnTheSteerLaneContinuesWhileAnotherEntryIsDrainable) {
    exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {base});
    start_run(base, "run-live");
    auto e = entry("q-1", base);
    e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    e.expected_active_run_id = "run-live";
    auto next = entry("q-2", base);
    next.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    next.expected_active_run_id = "run-live";
    ASSERT_TRUE(write(base, {e, next}));
    contracts::ChatSendResult accepted = result_with(ChatSendStatus::Sending, "op-q-1");
    accepted.accepted_at = 4000;
    accepted.run_id = "run-live";
    accepted.thread_id = "thread-1";
    accepted.turn_id = "turn-1";
    paths->answer = accepted;
    auto outcome = step(e, true);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(continued(*outcome));
    EXPECT_EQ(continued(*outcome)->accepted, accepted);
    // A steer makes exactly one call: there is no preflight and no start of a new run.
    EXPECT_EQ(paths->taken_calls(), std::vector<std::string>{"claude-steer:run-live"});
}

TEST_F(DrainStepTest, MessagesFromAnotherSessionAreCheckedAgainstTheRecipient) {
    auto message = entry("q-1", base);
    message.session_message = outbox::testing::sample_origin();
    // The sender may only read while the recipient is unrestricted. This difference in access is
    // what makes an approval necessary.
    message.session_message->sender_access_mode = model::records::WorkspaceChatAccessMode::ReadOnly;
    exec("UPDATE sessions SET chat_access_mode = 'unrestricted' WHERE id = $1", {base});
    paths->answer = result_with(ChatSendStatus::Sent, "op-q-1");

    // Unapproved: held with the refusal, nothing sent.
    ASSERT_TRUE(write(base, {message}));
    auto held = step(message);
    ASSERT_TRUE(held);
    ASSERT_TRUE(finished(*held));
    EXPECT_EQ(finished(*held)->result.outcome, WorkspaceChatOutboxOutcome::Failed);
    EXPECT_EQ(stored_entry(base, "q-1")->error,
              "Validation error: Waiting for your approval. This session has more access than the session that sent "
              "the message.");
    // The refusal comes before the send, so the operation id stays unused and the same message can
    // go out below.
    EXPECT_TRUE(paths->requests.empty());

    // Approved: sent with the recipient's access.
    message.session_message->approved = true;
    // Replaces the held entry with the approved one. The step is given the same value, so stored
    // entry and snapshot match and the claim succeeds.
    ASSERT_TRUE(write(base, {message}));
    auto sent = step(message);
    ASSERT_TRUE(sent) << sent.error().to_string();
    ASSERT_EQ(paths->requests.size(), 1U);
    // The request's access comes from the recipient's session row, not from the sender's read-only
    // mode.
    EXPECT_EQ(paths->requests[0].access_mode, "unrestricted");

    // A deleted recipient: the base session, which receives for the child.
    auto gone = entry("q-2", child);
    // Copied after the approval was set, so the refusal below can come only from the missing
    // recipient.
    gone.session_message = message.session_message;
    ASSERT_TRUE(write(child, {gone}));
    exec("DELETE FROM sessions WHERE id = $1", {base});
    auto refused = step(gone, false, child);
    ASSERT_TRUE(refused) << refused.error().to_string();
    ASSERT_TRUE(finished(*refused));
    EXPECT_EQ(finished(*refused)->result.outcome, WorkspaceChatOutboxOutcome::Failed);
    EXPECT_EQ(stored_entry(child, "q-2")->error, "Validation error: The recipient session no longer exists.");
    // Still the one request of the approved message; the log of requests is not emptied between
    // the parts.
    EXPECT_EQ(paths->requests.size(), 1U);
}

TEST_F(DrainStepTest, ThePreflightUsesTheEntrysOwnSelectionForTheDeliverySession) {
    // No selection: refused without asking the dispatcher.
    auto bare = entry("q-1", base);
    bare.selection_snapshot.reset();
    auto refused = await(preflight_exact_entry_selection(app, base, bare));
    // There are two layers: the outer result says whether the check could be made, the inner one
    // whether the selection is allowed. A refusal is therefore a successful call with an error
    // inside.
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), send_attempt::arguments::kMissingSelectionRefusal);
    EXPECT_TRUE(paths->taken_calls().empty());

    // A steer delivered to a child session: checked there, without the thread.
    auto steer = entry("q-2", base);
    steer.thread_id = "thread-own";
    steer.access_mode = model::records::WorkspaceChatAccessMode::Unrestricted;
    // This form takes the owning session and the delivery session separately. The recorded call
    // names the child, though the entry is stored under the base session.
    auto child_permit = await(send_attempt::handling::preflight_exact_entry_selection(app, base, child, steer));
    ASSERT_TRUE(child_permit);
    EXPECT_EQ(paths->taken_calls(), std::vector<std::string>{"preflight:" + child + ":gpt-5"});

    // A refusal is the dispatcher's text unchanged.
    paths->preflight_error = ChatSendError::unadmitted("The selected Claude model or effort is unavailable.");
    auto claude = await(preflight_exact_entry_selection(app, base, steer));
    ASSERT_TRUE(claude);
    ASSERT_FALSE(*claude);
    EXPECT_EQ(claude->error(), "The selected Claude model or effort is unavailable.");
}

} // namespace
} // namespace tovalo::chat::outbox::service::drain::testing
