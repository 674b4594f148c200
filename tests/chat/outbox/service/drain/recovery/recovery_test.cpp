// Load-time recovery on real outbox and ledger rows, with the agent's history
// scripted and write failures injected into the real database file: what a
// load removes, holds, settles or leaves alone, and which lock it waits for.
#include "chat/outbox/service/drain/recovery/recovery.hpp"

#include "chat/outbox/service/drain/program_services.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/drain/scripted_history.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/ledger/ledger_outbox_fixture.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "support/async_runtime.hpp"

#include <fmt/format.h>

namespace tovalo::chat::outbox::service::drain::recovery {
namespace {

using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxStatus;
using storage::persistence::cached_entries;
using storage::persistence::decode_stored_entries;
using testing::HistoryLookup;
using testing::ScriptedAgentHistory;

// Each test writes outbox and ledger rows, runs one or more loads and compares the returned list
// with the stored row and the recorded history lookups. A load first removes entries the ledger
// proves sent. If that write fails, it takes the start/cancel lock and holds the sending entries
// that nobody owns. Entries still sending after that are settled by the scripted history. A
// database trigger decides which of these writes fails, and the captured warnings show which
// stages a load went through. Tests that loop release their lanes, locks, runs and trigger before
// the next round.
constexpr std::string_view kUnreconciledWarning =
    "WARN app::chat::outbox::service::drain::recovery: Showing unreconciled chat outbox entries for session '{}' "
    "because commit authority could not be read: Database error:";
constexpr std::string_view kHoldFailedWarning =
    "WARN app::chat::outbox::service::drain::recovery: Failed to persist held chat outbox entries for session '{}': "
    "Database error:";
constexpr std::string_view kProtocolFailedWarning =
    "WARN app::chat::outbox::service::drain::recovery: Showing persisted chat outbox entries for session '{}' because "
    "passive protocol reconciliation failed: Database error:";

class RecoveryTest : public testing::OutboxLedgerTest {
public:
    // The scripted history can be registered only after the base set-up, which provides `app`. The
    // fixture keeps its own pointer to the same object, so a test can add answers and read lookups
    // while the load uses it.
    void SetUp() override {
        OutboxLedgerTest::SetUp();
        app->manage<agents::dispatch::send::OutboxOperationReconciler>(history);
    }

    // A claimed entry left by a crash, with fields the authority hold keeps.
    Entry sending(std::string queue_id) const {
        auto e = entry(std::move(queue_id), base);
        e.status = WorkspaceChatOutboxStatus::Sending;
        e.rollback_before_send = true;
        e.hold_reason = "Kept reason";
        return e;
    }
    // A queued entry whose operation the ledger records as sent.
    Entry proven(std::string queue_id) {
        // The operation id is fixed whatever the queue id, because fail_outbox_writes("op-proven")
        // looks for that text in the row. The ledger row is put at once; the entry reaches the
        // outbox only when the test writes it.
        auto e = entry(std::move(queue_id), base);
        e.operation_id = "op-proven";
        put(base, "op-proven", "sent");
        return e;
    }
    // Writes of the outbox row fail, except those that still hold `kept`.
    void fail_outbox_writes(std::string_view kept = {}) {
        // instr gives 0 when the text is absent, so with `kept` = "op-proven" an update that drops
        // the proven entry aborts, while a hold that leaves it in the list goes through. With an
        // empty `kept` there is no WHEN clause and every update of the table aborts. The trigger
        // covers updates only, so a test writes its row before it calls this.
        const std::string when = kept.empty() ? std::string() : fmt::format("WHEN instr(NEW.entries_json, '{}') = 0 ", kept);
        exec(fmt::format("CREATE TRIGGER outbox_write_fails BEFORE UPDATE ON workspace_chat_outbox {}"
                         "BEGIN SELECT RAISE(ABORT, 'disk is full'); END",
                         when));
    }
    using LaneGuard = storage::drain_state::WorkspaceChatOutboxDrainGuard;
    // The guard comes back through `out` because ASSERT_TRUE needs a function returning void. A
    // failed assertion leaves only this helper, with `out` still empty. The lane runs until the
    // caller resets the optional or it goes out of scope.
    void run_lane(std::optional<LaneGuard>& out, std::uint8_t lane) {
        auto started = storage::drain_state::try_start_lane(base, lane);
        ASSERT_TRUE(started);
        out.emplace(std::move(*started));
    }
    Result<Entries> recover() { return await(recovered_visible_entries(app, base)); }
    // Peeking leaves the captured text in place, so this can be polled and asked again. The
    // warnings end at "Database error:", so the match does not depend on the database's own
    // wording.
    bool logged(std::string_view format) {
        return platform::log::capture_peek().find(fmt::format(fmt::runtime(format), base)) != std::string::npos;
    }
    // Lists the four fields an authority hold changes. Everything else must survive it, including
    // `rollback_before_send` and `hold_reason`, which sending() sets to unusual values for that
    // purpose. `at` is taken from the recovered entry because the time of the hold can't be known
    // beforehand.
    static Entry authority_held(Entry e, std::int64_t at) {
        e.status = WorkspaceChatOutboxStatus::Queued;
        e.auto_drain = false;
        e.error = std::string(ledger::kUnconfirmedDeliveryError);
        e.updated_at = at;
        return e;
    }

    std::shared_ptr<ScriptedAgentHistory> history = std::make_shared<ScriptedAgentHistory>();
};

// The load must not create a row for a session that has none.
TEST_F(RecoveryTest, AnEmptyOutboxGivesAnEmptyListAndWritesNothing) {
    const auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_TRUE(recovered->empty());
    EXPECT_FALSE(row(base));
    EXPECT_TRUE(outbox_events().empty());
}

TEST_F(RecoveryTest, QueuedEntriesWithoutSentProofComeBackUnwritten) {
    auto held = entry("q-2", base);
    held.auto_drain = false;
    held.error = "Held earlier";
    // A ledger row alone is no reason to remove an entry: this one says "failed", and only "sent"
    // counts as proof. With no entry in the sending state, the history has nothing to answer
    // either.
    put(base, "op-q-1", "failed");
    const auto written = write(base, {entry("q-1", base), held});
    ASSERT_TRUE(written);
    const auto row_before = row(base);
    app->clear();
    const auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_EQ(*recovered, *written);
    EXPECT_EQ(row(base), row_before);
    EXPECT_TRUE(outbox_events().empty());
    EXPECT_TRUE(history->lookups().empty());
}

TEST_F(RecoveryTest, AnEntrySentFromASiblingSessionDisappears) {
    auto sent = entry("q-2", child);
    // The proof is stored under another session than the entry, so the load has to find it by
    // operation id across the scope. Removal must reach the row as well as the returned list,
    // hence the second comparison.
    put(second_child, sent.operation_id, "sent");
    ASSERT_TRUE(write(child, {entry("q-1", child), sent}));
    const auto recovered = await(recovered_visible_entries(app, child));
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_EQ(*recovered, (Entries{entry("q-1", child)}));
    EXPECT_EQ(*decode_stored_entries(*row(child), child), *recovered);
}

// All six owners lead to the same result: list, row, events and history stay untouched. The run is
// registered under the child while the load is for the base session, which shows that ownership
// counts for the whole scope.
TEST_F(RecoveryTest, ASendingEntryStaysWhileADrainLaneRunsOrARunOwnsTheScope) {
    enum class Owner { NormalLane, SteerLane, RunInChild, CancellationPending };
    struct Case {
        const char* name;
        Owner owner;
        bool authority_fails;
    };
    const std::vector<Case> cases = {
        {"normal lane", Owner::NormalLane, false},
        {"steer lane", Owner::SteerLane, false},
        {"run in a child session", Owner::RunInChild, false},
        {"cancellation pending", Owner::CancellationPending, false},
        {"normal lane, authority unreadable", Owner::NormalLane, true},
        {"run in a child session, authority unreadable", Owner::RunInChild, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Entries list = {sending("q-1")};
        // The proven entry gives the load something to remove, and so a write for the trigger to
        // refuse. Without it the authority stage would have nothing to write and could not fail.
        if (c.authority_fails) list.push_back(proven("q-proven"));
        const auto written = write(base, list);
        ASSERT_TRUE(written);
        if (c.authority_fails) fail_outbox_writes();
        const auto row_before = row(base);
        app->clear();

        // Both guards are declared outside the switch so that they live through the load. Made
        // inside a case, they would end before recover() runs.
        std::optional<LaneGuard> lane;
        std::optional<runs::registry::OutboxRunCancellationIntentGuard> cancellation;
        switch (c.owner) {
        case Owner::NormalLane: run_lane(lane, storage::drain_state::kNormalLane); break;
        case Owner::SteerLane: run_lane(lane, storage::drain_state::kSteerLane); break;
        case Owner::RunInChild: start_run(child, "run-child"); break;
        case Owner::CancellationPending:
            cancellation.emplace(runs::registry::register_outbox_run_cancellation_intent(base));
            break;
        }
        const auto recovered = recover();
        // Clean-up comes before the assertions because a failed ASSERT leaves the test at once.
        // stop_run is called in every round, also in those that started no run.
        lane.reset();
        cancellation.reset();
        stop_run(child, "run-child");
        // The next round's write updates the same row and would be refused while the trigger
        // exists.
        if (c.authority_fails) exec("DROP TRIGGER outbox_write_fails");

        ASSERT_TRUE(recovered) << recovered.error().to_string();
        EXPECT_EQ(*recovered, *written);
        EXPECT_EQ(row(base), row_before);
        EXPECT_TRUE(outbox_events().empty());
        EXPECT_TRUE(history->lookups().empty());
    }
}

TEST_F(RecoveryTest, AFailedSentLedgerWriteHoldsUnchangedSendingEntriesForReview) {
    const auto claimed = sending("q-1");
    const auto written = write(base, {claimed, entry("q-2", base), proven("q-proven")});
    ASSERT_TRUE(written);
    // Removing q-proven would take "op-proven" out of the row, so that write fails. The hold that
    // follows keeps all three entries in the list and is let through.
    fail_outbox_writes("op-proven");
    const auto before = model::runtime::now_epoch_ms();
    const auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    ASSERT_EQ(recovered->size(), 3u);
    EXPECT_GE(recovered->front().updated_at, before);
    // Only the sending entry changes. The queued one is left as it was, and the proven one is
    // still shown because its removal failed. The time is copied from the result, so the check
    // above is what bounds it.
    const Entries expected = {authority_held(claimed, recovered->front().updated_at), entry("q-2", base),
                              (*written)[2]};
    EXPECT_EQ(*recovered, expected);
    EXPECT_TRUE(recovered->front().rollback_before_send);
    EXPECT_EQ(recovered->front().hold_reason, "Kept reason");
    EXPECT_EQ(*decode_stored_entries(*row(base), base), expected);
    EXPECT_TRUE(logged(kUnreconciledWarning));
    EXPECT_FALSE(logged(kHoldFailedWarning));
    // Nothing was left sending for the agent's history to settle.
    EXPECT_TRUE(history->lookups().empty());
}

// The edit another writer makes while the recovery waits for the lock.
storage::persistence::EntriesChange recovery_test_edit(std::string queue_id) {
    // The closure owns its copy of the id, since it may run after the caller's string is gone.
    // Entries with another id pass through unchanged.
    return [queue_id = std::move(queue_id)](Entries entries) {
        for (auto& e : entries) {
            if (e.queue_id == queue_id) e.user_text = "Edited after the load";
        }
        return entries;
    };
}

// The unchanged round has to come first: lookups pile up over the whole test, and that round
// expects none at all.
TEST_F(RecoveryTest, TheHoldWaitsForTheStartCancelLockAndSparesAnEntryChangedMeanwhile) {
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "changed after the load" : "unchanged");
        // A fresh capture for each round. The wait below looks for a warning that the round before
        // has already logged, and old text would end the wait too early.
        platform::log::capture_start();
        const auto claimed = sending(edited ? "q-edited" : "q-unchanged");
        // Set in both rounds on purpose. In the unchanged round a lookup would remove the entry as
        // committed, so its presence in the result shows that the hold came first.
        history->answers[claimed.operation_id] = ScriptedAgentHistory::committed(claimed.operation_id);
        ASSERT_TRUE(write(base, {claimed, proven("q-proven")}));
        fail_outbox_writes("op-proven");
        const auto row_before = row(base);
        app->clear();

        std::optional<runs::registry::OutboxStartCancelGuard> scope_lock;
        // The lock is taken through the child session, yet it stops a load of the base session:
        // the whole scope shares one lock.
        scope_lock.emplace(await(runs::registry::lock_outbox_start_cancel_scope(child)));
        auto started = tovalo::testing::start(rt, recovered_visible_entries(app, base));
        ASSERT_TRUE(tovalo::testing::eventually([&] { return logged(kUnreconciledWarning); }));
        // Waiting for the lock: nothing is held before it is taken.
        EXPECT_FALSE(started.done());
        EXPECT_EQ(row(base), row_before);
        EXPECT_TRUE(outbox_events().empty());
        // The edit keeps "op-proven" in the row, so the trigger lets it pass. It changes the
        // entry's text but not its state, which is enough for the hold to see that this is no
        // longer the entry it loaded.
        if (edited) ASSERT_TRUE(change(base, recovery_test_edit(claimed.queue_id), false));
        scope_lock.reset();
        ASSERT_TRUE(started.wait());
        const auto recovered = started.take();
        exec("DROP TRIGGER outbox_write_fails");
        ASSERT_TRUE(recovered) << recovered.error().to_string();

        if (edited) {
            // Still sending after the hold, so the history settled it: committed.
            EXPECT_EQ(history->lookups().back(), (HistoryLookup{base, claimed.operation_id, std::nullopt}));
            ASSERT_EQ(recovered->size(), 1u);
            EXPECT_EQ(recovered->front().queue_id, "q-proven");
        } else {
            ASSERT_EQ(recovered->size(), 2u);
            EXPECT_EQ(recovered->front(), authority_held(claimed, recovered->front().updated_at));
            EXPECT_TRUE(history->lookups().empty());
        }
        // The settled list must also be what later readers get from the cache.
        EXPECT_EQ(cached_entries(base), *recovered);
    }
}

// Ownership is checked again once the lock is held. If the load trusted its first check, it would
// hold an entry that a new drain or run is already working on.
TEST_F(RecoveryTest, ADrainOrRunThatBeginsWhileTheHoldWaitsKeepsItsEntries) {
    for (const bool run : {false, true}) {
        SCOPED_TRACE(run ? "a run begins" : "a drain lane starts");
        platform::log::capture_start();
        const auto written = write(base, {sending("q-1"), proven("q-proven")});
        ASSERT_TRUE(written);
        fail_outbox_writes("op-proven");
        const auto row_before = row(base);
        app->clear();

        std::optional<runs::registry::OutboxStartCancelGuard> scope_lock;
        scope_lock.emplace(await(runs::registry::lock_outbox_start_cancel_scope(base)));
        auto started = tovalo::testing::start(rt, recovered_visible_entries(app, base));
        // The first check is behind the recovery once it has logged.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return logged(kUnreconciledWarning); }));
        std::optional<LaneGuard> lane;
        if (run) {
            start_run(base, "run-late");
        } else {
            run_lane(lane, storage::drain_state::kNormalLane);
        }
        // Released only after the new owner is in place. Let go earlier, the load could make its
        // second check before there is an owner and hold the entry.
        scope_lock.reset();
        ASSERT_TRUE(started.wait());
        const auto recovered = started.take();
        lane.reset();
        stop_run(base, "run-late");
        exec("DROP TRIGGER outbox_write_fails");

        ASSERT_TRUE(recovered) << recovered.error().to_string();
        EXPECT_EQ(*recovered, *written);
        EXPECT_EQ(row(base), row_before);
        EXPECT_TRUE(outbox_events().empty());
        EXPECT_TRUE(history->lookups().empty());
    }
}

// Stop-and-send-now and the interrupt step claim their entry outside the
// drain lanes and hold the start/cancel lock until the run is registered: a
// load waits for that lock before it asks the agent's history, and then
// leaves the entry to the run. Until its entry is settled, such a send owns
// it even without the lock. Only an entry nobody owns is settled.
TEST_F(RecoveryTest, ASendOutsideTheLanesKeepsTheEntryItClaimed) {
    auto claimed = sending("q-1");
    claimed.rollback_before_send = false;
    // Makes a wrong lookup visible: if the load asked the history while the send owns the entry,
    // the answer would remove it and the list would no longer match.
    history->answers[claimed.operation_id] = ScriptedAgentHistory::committed(claimed.operation_id);
    const auto written = write(base, {claimed});
    ASSERT_TRUE(written);
    const auto row_before = row(base);
    app->clear();

    std::optional<runs::registry::OutboxStartCancelGuard> send_lock;
    send_lock.emplace(await(runs::registry::lock_outbox_start_cancel_scope(base)));
    auto started = tovalo::testing::start(rt, recovered_visible_entries(app, base));
    // Two users of the lock are the test itself and the waiting load. The done() branch ends the
    // wait at once if the load never asked for the lock, so the assertion below fails with its
    // message instead of a timeout.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        return started.done() || runs::registry::outbox_start_cancel_lock_users(base) == 2;
    }));
    ASSERT_FALSE(started.done()) << "the load looked at the entry without the lock";
    // The send registers its run, then lets the lock go.
    start_run(base, "run-now");
    send_lock.reset();
    ASSERT_TRUE(started.wait());
    auto recovered = started.take();
    stop_run(base, "run-now");
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_EQ(*recovered, *written);
    EXPECT_EQ(row(base), row_before);
    EXPECT_TRUE(history->lookups().empty());

    // The run ended; the send has not settled its entry yet.
    {
        // Nobody holds the lock and no run is active here, so this guard alone must keep the entry
        // from being settled.
        storage::drain_state::OutOfLaneSendGuard sending_now(base);
        recovered = recover();
        ASSERT_TRUE(recovered) << recovered.error().to_string();
        EXPECT_EQ(*recovered, *written);
        EXPECT_TRUE(history->lookups().empty());
    }

    // Nobody owns it any more: the history settles it.
    recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_TRUE(recovered->empty());
    // One lookup in total over three loads: the first two never asked.
    EXPECT_EQ(history->lookups(), (std::vector<HistoryLookup>{{base, claimed.operation_id, std::nullopt}}));
}

// With every update refused, three writes fail in turn: the removal, the authority hold and the
// hold after the history lookup. None of them turns the load into an error.
TEST_F(RecoveryTest, AFailingHoldLogsBothWarningsAndTheFirstLoadedListIsUsed) {
    const auto written = write(base, {sending("q-1"), proven("q-proven")});
    ASSERT_TRUE(written);
    fail_outbox_writes();
    const auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_EQ(*recovered, *written);
    EXPECT_TRUE(logged(kUnreconciledWarning));
    EXPECT_TRUE(logged(kHoldFailedWarning));
    // The sending entry of the first load went on to the agent's history,
    // whose hold failed in turn.
    EXPECT_EQ(history->lookups(), (std::vector<HistoryLookup>{{base, "op-q-1", std::nullopt}}));
    EXPECT_TRUE(logged(kProtocolFailedWarning));
    EXPECT_EQ(cached_entries(base), *written);
}

TEST_F(RecoveryTest, AFailingProtocolReconciliationShowsTheListBeforeIt) {
    const auto written = write(base, {sending("q-1"), entry("q-2", base)});
    ASSERT_TRUE(written);
    // No ledger proof exists here, so the authority stage has nothing to write and passes even
    // though all updates fail. Only the later stage logs a warning.
    fail_outbox_writes();
    const auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_EQ(*recovered, *written);
    EXPECT_TRUE(logged(kProtocolFailedWarning));
    EXPECT_FALSE(logged(kUnreconciledWarning));
}

TEST_F(RecoveryTest, OnlyTheFirstLoadsErrorIsReturned) {
    storage::persistence::store_session_entries(base, {});
    // A row that can't be decoded fails the first read, and there is no earlier list to fall back
    // on. The error must be the very one a direct read gives, not a wrapped one.
    put_row(base, "not json");
    const auto recovered = recover();
    ASSERT_FALSE(recovered);
    const auto direct = await(storage::persistence::read_entries_for_key(settings, base));
    ASSERT_FALSE(direct);
    EXPECT_EQ(recovered.error(), direct.error());
}

TEST_F(RecoveryTest, TheDrainSessionLoadWrapsTheRecoveredEntries) {
    ASSERT_TRUE(app->manage<OutboxDrainServices>(std::make_shared<ProgramOutboxDrainServices>()));
    ASSERT_TRUE(write(base, {proven("q-proven"), entry("q-2", base)}));
    // The outcome given by the caller is passed on as it is; the load only supplies the entries
    // and leaves the accepted operation empty.
    const auto loaded = await(load_session_result(app, base, WorkspaceChatOutboxOutcome::Blocked));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->entries, (Entries{entry("q-2", base)}));
    EXPECT_EQ(loaded->outcome, WorkspaceChatOutboxOutcome::Blocked);
    EXPECT_FALSE(loaded->accepted_operation);
}

} // namespace
} // namespace tovalo::chat::outbox::service::drain::recovery
