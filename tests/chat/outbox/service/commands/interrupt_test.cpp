// The interrupt entry: the head check, the hold of an unchanged entry, and
// the interrupt step of the normal drain with its scripted neighbours on a
// real database.
#include "chat/outbox/service/commands/interrupt.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/scripted_drain.hpp"
#include "runtime/program_leaving.hpp"

namespace tovalo::chat::outbox::service::commands::interrupt {
namespace {

using namespace std::chrono_literals;
using entrypoints::send::InterruptOutcome;
using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;
using outbox::testing::DrainTest;
using outbox::testing::queued_entry;
using outbox::testing::sending_entry;
using storage::persistence::Entries;
using tovalo::testing::eventually;

// Differs from queued_entry in the send mode alone, so a case that sets the two side by side shows
// what the mode decides.
WorkspaceChatOutboxEntry interrupt_entry(std::string queue_id) {
    auto e = queued_entry(std::move(queue_id));
    e.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning;
    return e;
}

// The entry is passed apart from the list, as a caller would hold it from an earlier load. The
// answer is true when the entry at the head is still that one, unchanged.
TEST(InterruptHeadIsCurrent, OnlyAnUnchangedInterruptEntryAtTheHead) {
    const auto interrupt = interrupt_entry("q-i");
    auto held = queued_entry("q-held");
    held.auto_drain = false;
    auto waiting = queued_entry("q-w");
    // A copy whose updated_at is one higher. Since every other field agrees, its false result
    // proves that the comparison covers more than the queue id.
    auto touched = interrupt;
    touched.updated_at += 1;
    // Shares the id "q-i" with the interrupt entry. It is used both as the list and as the entry
    // looked for, so the two are equal and the send mode is what makes the result false.
    auto queue_head = queued_entry("q-i");
    struct Case {
        const char* name;
        Entries entries;
        WorkspaceChatOutboxEntry entry;
        bool current;
    };
    // The head is the first entry that is waiting to be drained, not the first in the list. With
    // q-s sending and q-held on hold, q-i in third place counts as the head and gives true. With
    // q-w waiting in front of it, q-w is the head and the result is false.
    const std::vector<Case> cases = {
        {"an empty list", {}, interrupt, false},
        {"a queue-mode head", {queue_head}, queue_head, false},
        {"behind sending and held entries", {sending_entry("q-s"), held, interrupt}, interrupt, true},
        {"behind a waiting entry", {waiting, interrupt}, interrupt, false},
        {"the head differs in updatedAt only", {touched}, interrupt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(interrupt_head_is_current(c.entries, c.entry), c.current) << c.name;
}

class InterruptTest : public DrainTest {
public:
    WorkspaceChatOutboxEntry interrupt_of(std::string queue_id) {
        auto e = entry(std::move(queue_id), base);
        e.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning;
        return e;
    }
    // Goes through the persistence loader and returns parsed entries, so that tests can compare
    // whole entries. The tests use row() where it only matters whether a list is stored at all.
    Entries stored(const std::string& session) {
        return MUST(await(storage::persistence::ensure_session_loaded(app, session)));
    }
};

TEST_F(InterruptTest, HoldPutsTheTextInErrorAndKeepsTheHoldReason) {
    auto head = interrupt_of("q-1");
    // Set beforehand so that the two texts can be told apart: the hold writes its message to error
    // and must not overwrite the reason already here.
    head.hold_reason = "Waiting for approval.";
    // A bystander. It is compared whole at the end, so a hold that touched more than the entry it
    // was given would show.
    const auto other = entry("q-2", base);
    ASSERT_TRUE(write(base, {head, other}));
    // Read before the hold, as the lower bound for the new updated_at. The check allows equality
    // because both readings can fall in the same millisecond.
    const auto before = model::runtime::now_epoch_ms();

    ASSERT_TRUE(await(hold_unchanged_interrupt(app, base, head, "Could not stop the turn.")));
    const auto list = stored(base);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].status, WorkspaceChatOutboxStatus::Queued);
    EXPECT_FALSE(list[0].auto_drain);
    EXPECT_EQ(list[0].error, "Could not stop the turn.");
    EXPECT_EQ(list[0].hold_reason, "Waiting for approval.");
    EXPECT_EQ(list[0].send_mode, WorkspaceChatOutboxSendMode::InterruptRunning);
    EXPECT_GE(list[0].updated_at, before);
    EXPECT_EQ(list[1], other);
}

// The caller passes the entry as it last saw it, while the stored one has another text under the
// same queue id. The hold must notice the difference and still report success, because losing to
// an edit is an ordinary outcome and not an error.
TEST_F(InterruptTest, HoldLeavesAnEntryEditedMeanwhileAlone) {
    const auto seen = interrupt_of("q-1");
    auto edited = seen;
    edited.user_text = "Edited";
    ASSERT_TRUE(write(base, {edited}));
    // Counted after the setup's write, so events from that write are not taken for the hold's own.
    const auto events = outbox_events().size();

    ASSERT_TRUE(await(hold_unchanged_interrupt(app, base, seen, "Could not stop the turn.")));
    EXPECT_EQ(stored(base), Entries{edited});
    // The list is written back all the same.
    EXPECT_EQ(outbox_events().size(), events + 1);
}

TEST_F(InterruptTest, NothingHappensUnlessOneRunOwnsTheScope) {
    ASSERT_TRUE(write(base, {interrupt_of("q-1")}));
    // One run on the base session and one on the child leave no single owner for the scope, so
    // there is no one run to interrupt. An empty set is the opposite case. Both end the step with
    // success.
    runs->set({{base, "run-1", 1, 1}, {child, "run-2", 1, 1}});  // blocked
    ASSERT_TRUE(await(send_interrupt_head(app, base)));
    runs->set({});  // free
    ASSERT_TRUE(await(send_interrupt_head(app, base)));
    // The counters are read once, after both calls. As they only add up, zero here covers the
    // blocked and the free case together.
    EXPECT_EQ(services->preflights.load(), 0);
    EXPECT_TRUE(interrupter->calls().empty());
    EXPECT_EQ(services->call_count(), 0u);
}

TEST_F(InterruptTest, WithoutARunTheNormalDrainSendsTheInterruptEntryLikeAnyOther) {
    ASSERT_TRUE(write(base, {interrupt_of("q-1")}));
    commands::spawn_outbox_drain(app, base);
    // The drain works in the background, so the test polls. A list that becomes empty has no row
    // any more, which makes the missing row the sign that the entry has left the outbox.
    ASSERT_TRUE(eventually([&] { return !row(base); }));
    ASSERT_TRUE(quiet());
    const auto calls = services->calls();
    ASSERT_EQ(calls.size(), 1u);
    // This flag separates the two paths: an entry handed over by the interrupt step arrives
    // prevalidated, one taken by the ordinary drain step does not.
    EXPECT_FALSE(calls[0].prevalidated);
    EXPECT_TRUE(interrupter->calls().empty());
}

// A deferred interrupt leaves the head for a later attempt, while a failure or a refused preflight
// holds it with the text as its error. The deferral's own text, "Still settling.", must not appear
// on the entry.
TEST_F(InterruptTest, TheInterruptStepFollowsTheInterruptersOutcome) {
    struct Case {
        const char* name;
        InterruptOutcome outcome;
        std::optional<std::string> refusal;  // of the selection preflight
        bool held;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"deferred", {InterruptOutcome::Kind::Deferred, "Still settling."}, std::nullopt, false, std::nullopt},
        {"failed", {InterruptOutcome::Kind::Failed, "Could not cancel the run."}, std::nullopt, true,
         "Could not cancel the run."},
        {"preflight refused", {InterruptOutcome::Kind::Ready, ""}, "The model is not available.", true,
         "The model is not available."},
    };
    for (const auto& c : cases) {
        const auto head = interrupt_of(std::string("q-") + c.name);
        ASSERT_TRUE(write(base, {head}));
        // The run belongs to the child session although the entry is in the base session's list.
        // This lets the checks below tell the interrupted session from the one whose lock guards
        // the step.
        run_of(child, "run-1");
        interrupter->outcome = c.outcome;
        services->preflight_refusal = c.refusal;
        // The interrupter's record grows over all cases, so each case compares against its own
        // starting count.
        const auto interrupts = interrupter->calls().size();

        ASSERT_TRUE(await(send_interrupt_head(app, base))) << c.name;
        const auto list = stored(base);
        ASSERT_EQ(list.size(), 1u) << c.name;
        EXPECT_EQ(list[0].auto_drain, !c.held) << c.name;
        EXPECT_EQ(list[0].error, c.error) << c.name;
        // Whole equality includes updated_at, so a deferral may not even restamp the entry.
        if (!c.held) {
            EXPECT_EQ(list[0], head) << c.name;
        }
        EXPECT_EQ(services->call_count(), 0u) << c.name;
        // The owning run's session is interrupted, under the base session's lock.
        const auto calls = interrupter->calls();
        // The preflight comes before the interrupt. A refusal there must leave the running turn
        // alone, even though the interrupter is scripted as ready.
        if (c.refusal) {
            EXPECT_EQ(calls.size(), interrupts) << c.name;
        } else {
            ASSERT_EQ(calls.size(), interrupts + 1) << c.name;
            EXPECT_EQ(calls.back().session_id, child) << c.name;
            EXPECT_EQ(calls.back().guard_base, base) << c.name;
        }
    }
}

// The exit's refusal of the step (a selection's check refused, an interrupt
// that failed, once the program is leaving) holds nothing for the user, and
// once it is leaving the step neither checks nor interrupts: the next start
// finds the head as it was.
TEST_F(InterruptTest, OnceTheProgramIsLeavingTheHeadStaysAsItWas) {
    struct Case {
        const char* name;
        bool leaving_before;                 // else marked during the selection's check
        std::optional<std::string> refusal;  // of that check
        InterruptOutcome outcome;
        // This and the next field are increases within one case, not totals. The third case
        // expects 1 and 1: leaving is marked during the check, the check itself passes, and the
        // interrupt is still attempted before its failure is ignored.
        int preflights;
        std::size_t interrupts;
    };
    const InterruptOutcome failed{InterruptOutcome::Kind::Failed, "Could not cancel the run."};
    const InterruptOutcome ready{InterruptOutcome::Kind::Ready, ""};
    const std::vector<Case> cases = {
        {"leaving before the step", true, std::nullopt, failed, 0, 0},
        {"the check refused once leaving", false, "Codex is unavailable while Tovalo is shutting down.", ready, 1, 0},
        {"the interrupt failed once leaving", false, std::nullopt, failed, 1, 1},
    };
    for (const auto& c : cases) {
        // The leaving mark is global to the process. Resetting it in a destructor also covers an
        // ASSERT that returns early, and declaring the guard inside the loop clears the mark
        // between cases; otherwise it would reach the next case and later tests.
        struct NotLeavingAfter {
            ~NotLeavingAfter() { tovalo::runtime::reset_program_leaving_for_tests(); }
        } not_leaving_after;
        const auto head = interrupt_of(std::string("q-") + c.name);
        ASSERT_TRUE(write(base, {head}));
        run_of(child, "run-1");
        interrupter->outcome = c.outcome;
        services->preflight_refusal = c.refusal;
        // The flag is copied into the hook because the hook is stored in the fixture's services,
        // which outlive the loop's table.
        services->on_preflight = [leaving_before = c.leaving_before] {
            if (!leaving_before) tovalo::runtime::mark_program_leaving();
        };
        if (c.leaving_before) tovalo::runtime::mark_program_leaving();
        const int preflights = services->preflights.load();
        const auto interrupts = interrupter->calls().size();

        ASSERT_TRUE(await(send_interrupt_head(app, base))) << c.name;
        // Without the mark, the same failed outcome turns auto_drain off and records an error, as
        // the previous test shows. Here neither field may change.
        EXPECT_EQ(stored(base), Entries{head}) << c.name;
        EXPECT_EQ(services->preflights.load(), preflights + c.preflights) << c.name;
        EXPECT_EQ(interrupter->calls().size(), interrupts + c.interrupts) << c.name;
        EXPECT_EQ(services->call_count(), 0u) << c.name;
    }
}

TEST_F(InterruptTest, ReadyHandsTheEntryAndTheGuardToThePrevalidatedSend) {
    // The second entry shows that one call of the step sends the head and nothing behind it: q-1
    // goes out and q-2 stays.
    ASSERT_TRUE(write(base, {interrupt_of("q-1"), entry("q-2", base)}));
    run_of(base, "run-1");
    interrupter->outcome = {InterruptOutcome::Kind::Ready, ""};
    ASSERT_TRUE(await(send_interrupt_head(app, base)));
    const auto calls = services->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].queue_id, "q-1");
    EXPECT_TRUE(calls[0].prevalidated);
    EXPECT_EQ(calls[0].guard_base, base);
    const auto list = stored(base);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].queue_id, "q-2");
}

TEST_F(InterruptTest, AHeadChangedBetweenTheTwoLoadsIsNotInterrupted) {
    const auto head = interrupt_of("q-1");
    ASSERT_TRUE(write(base, {head}));
    run_of(base, "run-1");
    interrupter->outcome = {InterruptOutcome::Kind::Ready, ""};
    auto edited = head;
    edited.user_text = "Edited while the preflight ran";
    // The hook rewrites the list while the preflight runs, after the step first read the head. The
    // step has to read again before interrupting, or it would cancel a run on behalf of a message
    // that no longer exists in that form.
    services->on_preflight = [&] { storage::persistence::store_session_entries(base, {edited}); };

    ASSERT_TRUE(await(send_interrupt_head(app, base)));
    EXPECT_TRUE(interrupter->calls().empty());
    EXPECT_EQ(services->call_count(), 0u);
    EXPECT_EQ(stored(base), Entries{edited});
}

// Unlike a Failed outcome, which holds the entry and counts as a handled step, an interrupter that
// cannot be reached makes the step itself return an error, and the entry stays untouched.
TEST_F(InterruptTest, AnUnavailableInterrupterIsAnErrorThatHoldsNothing) {
    const auto head = interrupt_of("q-1");
    ASSERT_TRUE(write(base, {head}));
    run_of(base, "run-1");
    interrupter->unavailable = true;
    EXPECT_FALSE(await(send_interrupt_head(app, base)));
    EXPECT_EQ(stored(base), Entries{head});
}

TEST_F(InterruptTest, TwoNormalDrainsOfOneSessionInterruptOneAfterTheOther) {
    ASSERT_TRUE(write(base, {interrupt_of("q-1")}));
    run_of(base, "run-1");
    interrupter->outcome = {InterruptOutcome::Kind::Ready, ""};
    // With no permits the first interrupt stops inside the interrupter while its step still holds
    // the session's lock, which keeps the overlap open for the second drain.
    interrupter->gate = std::make_shared<platform::async::Semaphore>(0);

    commands::spawn_outbox_drain(app, base);
    ASSERT_TRUE(eventually([&] { return interrupter->calls().size() == 1; }));
    // Taken before the second drain starts, so that the rise waited for below belongs to that
    // drain.
    const auto parked_before = tovalo::testing::parked_now();
    commands::spawn_outbox_drain(app, base);
    // The second interrupt step waits for the first one's lock.
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before));
    EXPECT_EQ(interrupter->calls().size(), 1u);
    // More permits than one interrupt needs. A mistaken second interrupt would therefore run
    // through and show in the call count instead of hanging at the gate.
    interrupter->gate->add_permits(10);
    ASSERT_TRUE(eventually([&] { return !row(base); }));
    ASSERT_TRUE(quiet());
    // It then found the entry sent: nothing left to interrupt.
    EXPECT_EQ(interrupter->calls().size(), 1u);
    const auto calls = services->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].prevalidated);
}

TEST_F(InterruptTest, AFailedInterruptStepIsLoggedAndTheDrainRunsAsUsual) {
    ASSERT_TRUE(write(base, {interrupt_of("q-1")}));
    run_of(base, "run-1");
    interrupter->unavailable = true;
    commands::spawn_outbox_drain(app, base);
    // Matches the message up to the colon; the error text that follows it is left open.
    EXPECT_TRUE(logged(fmt::format("WARN app::chat::outbox::service::commands: Could not process chat outbox "
                                   "interrupt for '{}': ",
                                   base)));
    // The ordinary drain step then takes the head.
    ASSERT_TRUE(eventually([&] { return !row(base); }));
    ASSERT_TRUE(quiet());
}

} // namespace
} // namespace tovalo::chat::outbox::service::commands::interrupt
