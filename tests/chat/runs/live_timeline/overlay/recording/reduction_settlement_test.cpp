// Shrinking the overlay: reduction while a run is current, and the settlement
// of a finished run under its authority.
#include "chat/runs/live_timeline/overlay/recording/reduction.hpp"
#include "chat/runs/live_timeline/overlay/recording/settlement.hpp"

#include "chat/runs/live_timeline/overlay/live_rows.hpp"
#include "chat/runs/live_timeline/overlay/merging.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::runs::live_timeline::overlay::recording {
namespace {

namespace lr = tovalo::testing::live_rows;
using lr::ChatTimelineBlock;
using lr::ChatTimelineBlockOrigin;
using persistence::LiveTimelineOverlayBlock;
using presentation::models::blocks::ChatPresentationActivityKind;
using settlement::SettledRunOverlayAuthority;

// Rows go through the same preparation step that incoming rows use, so the run id, block id and
// identity key the tests compare are derived values and not hand-written ones. The default thread
// matches the "thread-1" in the tuples the tests put in the watched sets.
LiveTimelineOverlayBlock block_of(ChatTimelineBlock row, bool mirror = false, std::string thread = "thread-1") {
    auto blocks = persistence::prepare_live_overlay_incoming({std::move(row)}, thread, mirror, std::nullopt);
    EXPECT_TRUE(blocks);
    return blocks->at(0);
}

// A null run gives a row tied to no run. The timestamp matters only where ordering is tested, as
// in ActiveRunProjection.
ChatTimelineBlock event(std::string id, std::optional<std::string> run, std::int64_t ts = 1) {
    return ChatTimelineBlock{lr::activity(std::move(id), ChatPresentationActivityKind::Event, ts, std::move(run))};
}

// Differs from an ordinary event only by its marker kind, yet that is enough to make the row
// subject to the run-scoping rules in ScopedRowsTable.
ChatTimelineBlock compacting(std::string id, std::optional<std::string> run) {
    auto row = lr::activity(std::move(id), ChatPresentationActivityKind::Event, 1, std::move(run));
    row.activity.marker_kind = contracts::ChatTimelineActivityMarkerKind::ContextCompacting;
    return ChatTimelineBlock{row};
}

// Keeps the stored order, so comparing against an expected list also checks that the survivors
// were not reordered.
std::vector<std::string> ids(const std::vector<LiveTimelineOverlayBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.settlement.block_id);
    return out;
}

using tovalo::testing::OverlayTest;

class OverlayReduction : public OverlayTest {
protected:
    // Replaces the whole overlay of the target instead of adding to it. The revision is loaded
    // just before, because replace is given the revision it expects to supersede. It returns void
    // because the ASSERT macros require that.
    void store(const std::string& target, std::vector<LiveTimelineOverlayBlock> blocks) {
        auto current = repository.load(session, target);
        ASSERT_TRUE(current);
        ASSERT_TRUE(repository.replace(session, target, current->revision, std::move(blocks)));
    }
    // Passing a repository swaps in one with a test hook. It is copied into the optional, so a
    // hook has to survive copying to be seen by the reconciliation.
    Result<reduction::ReconciledLiveOverlay> reconcile(std::vector<ChatTimelineBlock> canonical,
                                                       std::optional<Repository> with = std::nullopt) {
        return tovalo::testing::run(*rt, reduction::reconcile_live_timeline_overlay_for_current_run(
                                             app, with ? *with : repository, session, "t1", std::move(canonical)));
    }
};

TEST_F(OverlayReduction, CanonicalRowsRemoveTheirLiveCounterparts) {
    auto canonical = lr::activity("shown", ChatPresentationActivityKind::Event, 1);
    canonical.origin = ChatTimelineBlockOrigin::Canonical;
    // The origin is left as the helper set it. This row shares its id with a stored row but is not
    // canonical, so it must not remove that row: matching ids alone are not enough.
    auto live_twin = lr::activity("live-twin", ChatPresentationActivityKind::Event, 1);
    auto blocks = std::vector{block_of(event("shown", std::nullopt)), block_of(event("live-twin", std::nullopt)),
                              block_of(event("other", std::nullopt))};
    auto reduced = reduction::reduce_live_timeline_overlay(
        *app, {ChatTimelineBlock{canonical}, ChatTimelineBlock{live_twin}}, blocks, session, "t1", std::nullopt);
    EXPECT_EQ(ids(reduced), (std::vector<std::string>{"live-twin", "other"}));
}

// Each case reduces one row against an empty canonical list, so a removal can only come from the
// scoping rules. With no current run, placeholders and mirrors stay but an unwatched compacting
// marker goes. With R1 current, placeholders and mirrors of R0 go unless R0 is watched, while
// ordinary rows of R0 stay.
TEST_F(OverlayReduction, ScopedRowsTable) {
    struct Case {
        const char* name;
        ChatTimelineBlock row;
        bool mirror;
        std::optional<std::string> current;
        bool watched;
        bool kept;
    };
    const std::vector<Case> cases{
        {"placeholder, no run current", ChatTimelineBlock{lr::thinking("R1", 1)}, false, std::nullopt, false, true},
        {"mirror, no run current", event("m", "R1"), true, std::nullopt, false, true},
        {"compacting, no run current", compacting("c", "R1"), false, std::nullopt, false, false},
        {"compacting, watched", compacting("c", "R1"), false, std::nullopt, true, true},
        {"compacting without run", compacting("c", std::nullopt), false, std::nullopt, true, false},
        {"own placeholder", ChatTimelineBlock{lr::thinking("R1", 1)}, false, "R1", false, true},
        {"placeholder of another run", ChatTimelineBlock{lr::thinking("R0", 1)}, false, "R1", false, false},
        {"placeholder of a watched run", ChatTimelineBlock{lr::thinking("R0", 1)}, false, "R1", true, true},
        {"mirror of another run", event("m", "R0"), true, "R1", false, false},
        {"ordinary row of another run", event("o", "R0"), false, "R1", false, true},
    };
    for (const auto& c : cases) {
        auto b = block_of(c.row, c.mirror);
        {
            // The inner braces release the mutex before the reduction, which depends on the same
            // authorized set. Clearing it first stops one case's authorization from leaking into
            // the next.
            std::lock_guard lock(watched->mutex);
            watched->authorized.clear();
            // A row without a run cannot be authorized, so "compacting without run" inserts
            // nothing despite its watched flag and is expected to be dropped.
            if (c.watched && b.settlement.run_id) {
                watched->authorized.insert({session, "t1", "thread-1", *b.settlement.run_id});
            }
        }
        auto reduced = reduction::reduce_live_timeline_overlay(*app, {}, {b}, session, "t1", c.current);
        EXPECT_EQ(reduced.size(), c.kept ? 1u : 0u) << c.name;
    }
}

// Removal needs all of these at once: the row is ephemeral, its run is in the pending list, and
// that run is neither current nor watched. The four calls start from a removal and then break one
// condition at a time.
TEST_F(OverlayReduction, PendingEphemeralRowsGoOnceTheirRunIsNotCurrent) {
    auto placeholder = block_of(ChatTimelineBlock{lr::thinking("P", 1)});
    auto ordinary = block_of(event("o", "P"));
    std::vector<std::string> pending{"P"};
    EXPECT_EQ(ids(reduction::remove_pending_ephemeral_overlay_records(*app, {placeholder, ordinary}, session, "t1",
                                                                      pending, std::nullopt)),
              std::vector<std::string>{"o"});
    EXPECT_EQ(reduction::remove_pending_ephemeral_overlay_records(*app, {placeholder}, session, "t1", pending,
                                                                  std::string("P"))
                  .size(),
              1u);
    // With an empty pending list the placeholder stays even though no run is current.
    EXPECT_EQ(reduction::remove_pending_ephemeral_overlay_records(*app, {placeholder}, session, "t1", {}, std::nullopt)
                  .size(),
              1u);
    // Here an entry in the registered set is enough to protect the row, whereas ScopedRowsTable
    // fills the authorized set.
    watched->registered.insert({session, "t1", "thread-1", "P"});
    EXPECT_EQ(reduction::remove_pending_ephemeral_overlay_records(*app, {placeholder}, session, "t1", pending,
                                                                  std::nullopt)
                  .size(),
              1u);
}

TEST_F(OverlayReduction, NothingToRemoveWritesNothing) {
    auto run = begin_run();
    // The row belongs to the current run and no canonical row matches it, so no rule applies to
    // it.
    store("t1", {block_of(event("a", run))});
    auto before = load("t1");
    auto result = reconcile({});
    ASSERT_TRUE(result) << result.error().to_string();
    // Compares the whole snapshot, so a write that stored identical blocks under a new revision
    // would fail here as well.
    EXPECT_EQ(load("t1"), before);
    EXPECT_EQ(result->overlay.revision, before.revision);
    ASSERT_TRUE(result->active_run);
    EXPECT_EQ(result->active_run->run_id, run);
}

TEST_F(OverlayReduction, EpochRisesOnlyWhenAnOrdinaryRowGoes) {
    store("t1", {block_of(ChatTimelineBlock{lr::thinking("gone", 1)}), block_of(event("shown", "gone"))});
    // The marker is what lets the placeholder go. With no run current and no marker,
    // ScopedRowsTable shows that a placeholder is kept.
    ASSERT_TRUE(repository.record_pending_settled_run_reconciliation(session, "gone"));
    auto epoch = load("t1").settlement_epoch;
    auto ephemeral_only = reconcile({});
    ASSERT_TRUE(ephemeral_only);
    EXPECT_EQ(ephemeral_only->overlay.blocks.size(), 1u);
    EXPECT_EQ(ephemeral_only->overlay.settlement_epoch, epoch);
    auto canonical = lr::activity("shown", ChatPresentationActivityKind::Event, 1);
    canonical.origin = ChatTimelineBlockOrigin::Canonical;
    // The ordinary row survived the first pass and goes now because a canonical row covers it.
    // Only this removal raises the settlement epoch.
    auto ordinary = reconcile({ChatTimelineBlock{canonical}});
    ASSERT_TRUE(ordinary);
    EXPECT_TRUE(ordinary->overlay.blocks.empty());
    EXPECT_GT(ordinary->overlay.settlement_epoch, epoch);
    EXPECT_EQ(ordinary->active_run, std::nullopt);
}

TEST_F(OverlayReduction, ARunChangeMidwayIsRedoneForTheNewRun) {
    auto first = begin_run();
    store("t1", {block_of(event("shown", first)), block_of(ChatTimelineBlock{lr::thinking(first, 1)})});
    // Shares the pool with the fixture's repository, so it sees the rows stored above, while its
    // hook counts only the writes made by the reconciliation.
    Repository hooked(pool_);
    std::string second;
    int calls = 0;
    // Runs just before the overlay is written, after the reduction was computed for the first run.
    // Ending that run and starting another there makes the computed result stale. Later calls
    // return early, otherwise each retry would meet yet another new run.
    hooked.set_before_replace_for_testing([&](std::string_view, std::string_view) {
        if (calls++ > 0) return;
        guards.clear();
        second = begin_run();
    });
    auto canonical = lr::activity("shown", ChatPresentationActivityKind::Event, 1);
    canonical.origin = ChatTimelineBlockOrigin::Canonical;
    auto result = reconcile({ChatTimelineBlock{canonical}}, hooked);
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_TRUE(result->active_run);
    EXPECT_EQ(result->active_run->run_id, second);
    // The second pass, for the new run, dropped the old run's placeholder too.
    EXPECT_TRUE(result->overlay.blocks.empty());
    // One attempt was overtaken by the run change and one went through. The first pass would have
    // kept the placeholder as the current run's own, so an empty overlay also depends on the redo.
    EXPECT_EQ(calls, 2);
}

TEST_F(OverlayReduction, ActiveRunProjection) {
    auto run = begin_run();
    auto snapshot = registry::snapshot_active_chat_run(session);
    // The rows go in with timestamps 20 and 10 and must come out oldest first, so "a" leads.
    auto projected = merging::project_active_run_status({event("b", run, 20), event("a", run, 10)}, snapshot);
    EXPECT_EQ(projected.rows.at(0).id(), "a");
    ASSERT_TRUE(projected.active_run);
    EXPECT_EQ(projected.active_run->run_id, run);
    // A snapshot naming a run other than the registered one must not be reported as active, so a
    // caller holding an old snapshot gets no active run.
    auto stale = *snapshot;
    stale.run_id = "run-old";
    EXPECT_FALSE(merging::project_active_run_status({}, stale).active_run);
}

class SettledRunOverlay : public OverlayReduction {
protected:
    // Loads the overlay at the moment of the call, so each settlement starts from the current
    // revision. The result then depends on the authority and the keys, not on a stale snapshot.
    Result<persistence::LiveTimelineOverlaySnapshot> settle(const std::string& run, SettledRunOverlayAuthority authority,
                                                            settlement::CanonicalRowKeys keys) {
        return tovalo::testing::run(*rt, settlement::reconcile_finalizing_run_overlay_with_authority(
                                             app, repository, session, "t1", run, load("t1"), std::move(keys), authority));
    }
    // The thread is part of the key, so equal identity keys in different threads do not match.
    static std::pair<std::string, std::string> key(const LiveTimelineOverlayBlock& b) {
        return {b.settlement.canonical_thread_id, b.settlement.identity_key};
    }
};

// For run R, "other" stays because it belongs to R0, the placeholder goes as ephemeral, "shown"
// goes because its key is in history, and "pending" stays because its key is not. The watched
// child's row is the one that depends on the authority.
TEST_F(SettledRunOverlay, ReductionTable) {
    auto other = block_of(event("other", "R0"));
    auto placeholder = block_of(ChatTimelineBlock{lr::thinking("R", 1)});
    auto shown = block_of(event("shown", "R"));
    auto pending = block_of(event("pending", "R"));
    auto watched_row = block_of(event("watched", "R"), false, "child");
    watched->registered.insert({session, "t1", "child", "R"});
    settlement::CanonicalRowKeys keys{key(shown), key(watched_row)};
    auto normal = settlement::reduce_settled_run_overlay_with_authority(
        *app, keys, {other, placeholder, shown, pending, watched_row}, session, "t1", "R",
        SettledRunOverlayAuthority::NormalFinalization);
    // "watched" stays although its key is present, because a registered child thread is left for
    // its own settlement. It is not counted as unresolved either, so the count is 1, for "pending"
    // alone.
    EXPECT_EQ(ids(normal.blocks), (std::vector<std::string>{"other", "pending", "watched"}));
    EXPECT_EQ(normal.unresolved_count, 1u);
    auto child = settlement::reduce_settled_run_overlay_with_authority(
        *app, keys, {other, placeholder, shown, pending, watched_row}, session, "t1", "R",
        SettledRunOverlayAuthority::WatchedChildFinalization);
    // Under the child's own authority the registration no longer shields the row, and its key
    // removes it.
    EXPECT_EQ(ids(child.blocks), (std::vector<std::string>{"other", "pending"}));
}

TEST_F(SettledRunOverlay, NormalFinalizationSettlesAndCountsWhatHistoryLacks) {
    auto run = begin_run();
    auto shown = block_of(event("shown", run));
    store("t1", {block_of(ChatTimelineBlock{lr::thinking(run, 1)}), shown, block_of(event("pending", run))});
    // Normal finalization is accepted only for a run already marked as finalizing;
    // LostAuthorityIsRefusedAndWritesNothing covers the refusal.
    ASSERT_TRUE(registry::begin_chat_run_finalization(session, run));
    auto epoch = load("t1").settlement_epoch;
    platform::log::capture_start();
    auto settled = settle(run, SettledRunOverlayAuthority::NormalFinalization, {key(shown)});
    // Taken before the assertions, so a failing one cannot return early and leave the captured log
    // uncollected.
    auto logged = platform::log::capture_take();
    ASSERT_TRUE(settled) << settled.error().to_string();
    EXPECT_EQ(ids(settled->blocks), std::vector<std::string>{"pending"});
    EXPECT_GT(settled->settlement_epoch, epoch);
    EXPECT_NE(logged.find("Settled-run overlay reconciliation incomplete: source=normal-finalization unresolved_count=1"),
              std::string::npos)
        << logged;

    // Only an ephemeral row going leaves the epoch alone.
    store("t1", {block_of(ChatTimelineBlock{lr::thinking(run, 2)})});
    // Read after the store, so the comparison below covers the settlement call alone.
    auto before = load("t1").settlement_epoch;
    auto ephemeral = settle(run, SettledRunOverlayAuthority::NormalFinalization, {});
    ASSERT_TRUE(ephemeral);
    EXPECT_TRUE(ephemeral->blocks.empty());
    EXPECT_EQ(ephemeral->settlement_epoch, before);
}

TEST_F(SettledRunOverlay, LostAuthorityIsRefusedAndWritesNothing) {
    const std::string lost = "Settled-run overlay reconciliation lost finalizing authority";
    auto run = begin_run();
    store("t1", {block_of(ChatTimelineBlock{lr::thinking(run, 1)})});
    auto before = load("t1");
    // Not finalizing, and a marker on the table does not help a run that is still active.
    ASSERT_TRUE(repository.record_pending_settled_run_reconciliation(session, run));
    for (auto authority : {SettledRunOverlayAuthority::NormalFinalization, SettledRunOverlayAuthority::PendingRestartRepair,
                           SettledRunOverlayAuthority::WatchedChildFinalization}) {
        auto refused = settle(run, authority, {});
        ASSERT_FALSE(refused) << settlement::source_name(authority);
        EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
        EXPECT_EQ(refused.error().detail(), lost);
    }
    // One comparison after the loop covers all three refusals, since a write by any of them would
    // show here.
    EXPECT_EQ(load("t1"), before);
    // Once the run record is gone, normal finalization is lost but the repair holds.
    guards.clear();
    auto normal = settle(run, SettledRunOverlayAuthority::NormalFinalization, {});
    ASSERT_FALSE(normal);
    EXPECT_EQ(normal.error().detail(), lost);
    // Relies on the pending marker recorded earlier in this test, which outlives the run record.
    auto repaired = tovalo::testing::run(*rt, settlement::reconcile_pending_settled_run_overlay(
                                                  app, repository, session, "t1", run, load("t1"), {}));
    ASSERT_TRUE(repaired) << repaired.error().to_string();
    EXPECT_TRUE(repaired->blocks.empty());
    ASSERT_TRUE(repository.clear_pending_settled_run_reconciliation(session, run));
    // The overlay is already empty, yet the call is still refused: authority is required even when
    // there is nothing to remove.
    auto unmarked = settle(run, SettledRunOverlayAuthority::PendingRestartRepair, {});
    ASSERT_FALSE(unmarked);
    EXPECT_EQ(unmarked.error().detail(), lost);
    // A watched child thread settles its own timeline while it is authorized.
    watched->authorized.insert({session, "t1", "t1", run});
    // The run record and the marker are both gone by now, so the authorized entry is the only
    // thing that can let this succeed. Its root and thread are both "t1".
    EXPECT_TRUE(settle(run, SettledRunOverlayAuthority::WatchedChildFinalization, {}));
}

} // namespace
} // namespace tovalo::chat::runs::live_timeline::overlay::recording
