// The legacy stage of the restart overlay repair: which rows are candidates,
// which rows are set aside for the commit, and the commit itself over a real
// database, with the saved history scripted.
#include "agents/codex/history/timeline/protocol/restart_reconciliation/legacy/legacy.hpp"

#include "agents/codex/history/timeline/protocol/reconciliation/exact_identity_scan.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair_fixture.hpp"
#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::legacy {
namespace {

using namespace tovalo::testing::restart_repair;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayMarkerKind;

// Adds two shortcuts to the shared repair fixture, whose members supply the database, the scripted
// saved history and the set of watched threads. The tests write rows with `store`, run the repair
// and then read the rows back.
class LegacyRepair : public RestartRepairTest {
protected:
    // Blocks until the repair has ended on the fixture's runtime. The result has three meanings:
    // true when no candidate is left, false when some remain or the write did not happen, and an
    // error when the scan itself failed.
    Result<bool> repair(const RestartOverlayRepairContext& context) {
        return tovalo::testing::run(*rt, repair_legacy_overlay_for_opened_target(context));
    }
    // Loads from the database on each call, so it shows what was really committed and not what the
    // repair reported.
    std::vector<std::string> stored_ids(const std::string& target = "t1") { return block_ids(load(target).blocks); }
};

// A candidate is an ordinary row left over from a run that is not active. The table varies one
// property at a time: placeholder, compaction state, approval, progress mirror, run id and watched
// thread. A row without a run id qualifies only while some run is active.
TEST_F(LegacyRepair, CandidateRules) {
    struct Case {
        const char* name;
        LiveTimelineOverlayBlock block;
        std::optional<std::string> active;
        bool watched;
        bool candidate;
    };
    // This pair differs only in its id. The row called "thinking-1" is treated as a placeholder
    // and left alone, while the same block as "reasoning-1" is a candidate.
    const auto thinking =
        of_run(db_utils::live_timeline_overlay_repository::testing::thinking_block("thinking-1"), "old");
    const auto thinking_named =
        of_run(db_utils::live_timeline_overlay_repository::testing::thinking_block("reasoning-1"), "old");
    auto compacting = notice("c", "old");
    compacting.settlement.marker_kind = LiveTimelineOverlayMarkerKind::ContextCompacting;
    auto compacted = notice("c", "old");
    compacted.settlement.marker_kind = LiveTimelineOverlayMarkerKind::ContextCompacted;
    auto approval = notice("a", "old");
    approval.wire["approval"] = {{"id", "x"}};
    // A null approval has to behave like no approval at all, so testing for the key's presence
    // alone would give the wrong answer for this row.
    auto null_approval = notice("a", "old");
    null_approval.wire["approval"] = nullptr;
    auto mirror = notice("m", "old");
    mirror.settlement.parent_progress_mirror = true;
    const std::vector<Case> cases = {
        {"a thinking placeholder", thinking, std::nullopt, false, false},
        {"a thinking row of another id", thinking_named, std::nullopt, false, true},
        {"a compaction under way", compacting, std::nullopt, false, false},
        {"a finished compaction", compacted, std::nullopt, false, true},
        {"a row with an approval", approval, std::nullopt, false, false},
        {"a null approval", null_approval, std::nullopt, false, true},
        {"a parent progress mirror", mirror, std::nullopt, false, false},
        {"no run id and no run active", notice("n", std::nullopt), std::nullopt, false, false},
        {"no run id while a run is active", notice("n", std::nullopt), "current", false, true},
        {"a row of the active run", notice("r", "current"), "current", false, false},
        {"a row of an earlier run", notice("r", "old"), "current", false, true},
        {"a row of an earlier run, none active", notice("r", "old"), std::nullopt, false, true},
        {"a watched thread's timeline", notice("w", "old", "old"), std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        {
            // The lock is held only while the registrations change. The inner block ends it before
            // the candidate functions run, which would hang if they took the same mutex on this
            // thread.
            std::lock_guard lock(watched->mutex);
            // Registrations from the previous case must go first, or a later row could be turned
            // down as watched for no reason of its own.
            watched->registered.clear();
            if (c.watched) {
                watched->registered.insert({session, "t1", c.block.settlement.canonical_thread_id,
                                            c.block.settlement.run_id.value_or("")});
            }
        }
        EXPECT_EQ(is_legacy_ordinary_candidate(*app, c.block, session, "t1", c.active), c.candidate) << c.name;
        // The key list must agree with the single-row predicate: a lone block yields one key when
        // it is a candidate and none when it is not.
        const auto keys = legacy_ordinary_candidate_keys(*app, {c.block}, session, "t1", c.active);
        EXPECT_EQ(keys.size(), c.candidate ? 1u : 0u) << c.name;
    }
}

// Setting blocks aside looks only at the identity key, not at whether a block is itself a
// candidate. The candidate rules and the proofs are applied later, at the commit.
TEST_F(LegacyRepair, ScannedBlocksAreChosenByIdentityKeyAlone) {
    auto first = notice("k", "old", "thread-1");
    auto second = notice("k", "old", "thread-1");
    second.wire["text"] = "later";
    auto other_thread = notice("k", "old", "thread-2");
    auto rejected = notice("k", "old", "thread-3");
    rejected.settlement.parent_progress_mirror = true;
    // Of these seven blocks, four carry the key "k" in three threads. The two in thread-1 share
    // one slot, which leaves three blocks set aside.
    const auto blocks = std::vector{first, notice("x", "old"), second, other_thread, rejected,
                                    notice("K", "old"), notice(" k", "old")};

    EXPECT_TRUE(legacy_scanned_blocks(blocks, {}).empty());

    const auto scanned = legacy_scanned_blocks(blocks, {identity("k")});
    ASSERT_EQ(scanned.size(), 3u);
    // The later of two blocks with one (thread, key) is the one kept.
    EXPECT_EQ(scanned.at({"thread-1", identity("k")}), second);
    EXPECT_EQ(scanned.at({"thread-2", identity("k")}), other_thread);
    // A rejected block enters under its own thread when a candidate shares its key.
    EXPECT_EQ(scanned.at({"thread-3", identity("k")}), rejected);
    // Keys differing in case or surrounding spaces, and keys not asked for, stay out.
    EXPECT_FALSE(scanned.contains({"thread-1", identity("K")}));
    EXPECT_FALSE(scanned.contains({"thread-1", identity(" k")}));
    EXPECT_FALSE(scanned.contains({"thread-1", identity("x")}));

    // At the commit, the first of the two blocks differs from the one set aside and stays.
    LegacyCanonicalProofs proofs;
    // Only the thread-1 identity is proven to be in the saved history. A proof names both thread
    // and key, so it says nothing about "k" in other threads.
    proofs.proofs = {{"thread-1", identity("k")}};
    // Both blocks are proven by thread and key, but a block goes only if it also equals the one
    // set aside. That one is `second`, with the text "later", so `second` goes and `first` stays.
    const auto kept = reduce_legacy_overlay_snapshot(*app, {first, second}, scanned, proofs, session, "t1", "current");
    EXPECT_EQ(kept, std::vector{first});
}

// Rows of the active run are not candidates, so the stage reports success at once: the saved
// history is not asked and the stored overlay stays as it was.
TEST_F(LegacyRepair, OnlyRowsOfTheActiveRunNeedNoScan) {
    const auto active = begin_run();
    store("t1", {notice("a", active), notice("b", active)});
    const auto before = load("t1");
    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(history->questions().empty());
    EXPECT_EQ(load("t1"), before);
}

TEST_F(LegacyRepair, ProvenCandidatesGoInOneWriteAndOthersStay) {
    const auto active = begin_run();
    const auto thinking =
        of_run(db_utils::live_timeline_overlay_repository::testing::thinking_block("thinking-1"), "old");
    // Two of the four rows are candidates, "a" in thread-1 and "b" in thread-2. The row "live"
    // belongs to the active run and "thinking-1" is a placeholder, so both must survive.
    store("t1", {notice("a", "old"), notice("live", active), notice("b", "older", "thread-2"), thinking});
    history->history = {{"thread-1", {identity("a")}}, {"thread-2", {identity("b")}}};
    const auto before = load("t1");

    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    // Complete although two rows are left, because neither of them is a candidate.
    EXPECT_TRUE(*done);
    const auto after = load("t1");
    EXPECT_EQ(block_ids(after.blocks), (std::vector<std::string>{"live", "thinking-1"}));
    // One compare-and-swap write: the next revision of the counter.
    EXPECT_GT(after.revision, before.revision);
    // The history is asked once per thread, with just the keys of that thread's candidates. The
    // surviving rows do not appear in any question.
    const auto asked = history->questions();
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& q : asked) EXPECT_EQ(q.label, "legacy-restart-repair");
    EXPECT_EQ(asked[0].thread_id, "thread-1");
    EXPECT_EQ(asked[0].keys, Keys{identity("a")});
    EXPECT_EQ(asked[1].keys, Keys{identity("b")});
}

// Partial progress is kept: the proven row "a" is removed even though "b" could not be proven. The
// result is false because "b" is still a candidate.
TEST_F(LegacyRepair, AnIdentityMissingFromSavedHistoryStaysAndLeavesTheStageIncomplete) {
    store("t1", {notice("a", "old"), notice("b", "old")});
    history->history = {{"thread-1", {identity("a")}}};
    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_FALSE(*done);
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"b"});
}

TEST_F(LegacyRepair, ARowChangedSinceTheScanIsKept) {
    store("t1", {notice("a", "old"), notice("b", "old")});
    history->history = {{"thread-1", {identity("a"), identity("b")}}};
    // The hook runs while the history is being scanned, after the rows were set aside. Both
    // identities are proven, but the stored "b" no longer equals its copy and stays. The unchanged
    // "a" is still removed, so the commit works on freshly loaded rows and not on those read
    // before the scan.
    history->during = [this] {
        auto changed = notice("b", "old");
        changed.wire["text"] = "edited";
        store("t1", {notice("a", "old"), changed});
    };
    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    // Still a candidate: the stage stays incomplete.
    EXPECT_FALSE(*done);
    const auto after = load("t1");
    ASSERT_EQ(block_ids(after.blocks), std::vector<std::string>{"b"});
    EXPECT_EQ(after.blocks[0].wire["text"], "edited");
}

// In every case the row is a proven candidate, so only the changed circumstances can keep it. The
// outcome is an incomplete stage, not an error.
TEST_F(LegacyRepair, AChangedActiveRunALostOwnershipOrALostRaceWriteNothing) {
    struct Case {
        const char* name;
        std::function<void()> during_scan;
        std::function<void()> before_write;
    };
    const std::vector<Case> cases = {
        {"a run started during the scan", [this] { begin_run(); }, nullptr},
        {"the history source changed during the scan", [this] { change_history_source(); }, nullptr},
        {"another writer won the race", nullptr,
         [this] {
             // Writes the same blocks back, which changes nothing but the revision. The repair's
             // own write then carries an outdated revision and is refused. A separate repository
             // object is used because the hook is set on the context's own one.
             auto current = load("t1");
             Repository other(pool_);
             ASSERT_TRUE(other.replace(session, "t1", current.revision, current.blocks));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the guards of the one before. A run begun in the first case
        // would otherwise still be active in the next.
        for (auto& guard : guards) guard.reset();
        guards.clear();
        store("t1", {notice("a", "old")});
        history->history = {{"thread-1", {identity("a")}}};
        history->during = c.during_scan;
        auto context = owned_context();
        std::atomic<int> replacements{0};
        // Counts the attempts to write, which tells a repair that gave up before writing from one
        // whose write was refused.
        context.overlays.set_before_replace_for_testing([&c, &replacements](std::string_view, std::string_view) {
            ++replacements;
            if (c.before_write) c.before_write();
        });
        const auto before = load("t1");
        const auto done = repair(context);
        ASSERT_TRUE(done) << done.error().to_string();
        EXPECT_FALSE(*done);
        const auto after = load("t1");
        EXPECT_EQ(block_ids(after.blocks), std::vector<std::string>{"a"});
        // After a lost race there was one attempt, and the revision differs because of the other
        // writer. In the other cases the repair stops before the write, so the stored overlay is
        // identical.
        if (c.before_write) {
            EXPECT_EQ(replacements.load(), 1);
            EXPECT_NE(after.revision, before.revision);
        } else {
            EXPECT_EQ(replacements.load(), 0);
            EXPECT_EQ(after, before);
        }
    }
}

// The row "w" is registered as watched under its thread and run, both "child". It stays even
// though the saved history contains it, and the stage still counts as complete because a watched
// row is not a candidate.
TEST_F(LegacyRepair, AWatchedThreadTimelineKeepsItsRows) {
    store("t1", {notice("w", "child", "child"), notice("a", "old")});
    {
        std::lock_guard lock(watched->mutex);
        watched->registered.insert({session, "t1", "child", "child"});
    }
    history->history = {{"thread-1", {identity("a")}}, {"child", {identity("w")}}};
    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(*done);
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"w"});
    // Just one question, for thread-1: the watched thread is left out before the scan, so its
    // history is not read at all.
    ASSERT_EQ(history->questions().size(), 1u);
    EXPECT_EQ(history->questions()[0].thread_id, "thread-1");
}

// A failed scan is passed on as an error, unlike rows that were merely not found, which give
// false. Nothing is written, as no proof exists for any row.
TEST_F(LegacyRepair, AScanErrorEndsTheStageWithoutAWrite) {
    store("t1", {notice("a", "old")});
    history->fail_with = AppError::external_service_error("thread/items/list failed");
    const auto before = load("t1");
    const auto done = repair(owned_context());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "External service error: thread/items/list failed");
    EXPECT_EQ(load("t1"), before);
}

namespace scan = agents::codex::history::timeline::protocol::reconciliation;

// Saved history whose rows show from a given attempt on, read through the
// real visibility retries: their waits sleep on the runtime's clock.
class LateSavedHistory final : public scan::ExactIdentityTimelines {
public:
    using VisibleFrom = std::map<std::string, int, std::less<>>;  // identity key to first attempt

    // Only the rows are scripted here. The retry loop is the real one, so the number of attempts
    // and the waits between them are production behavior.
    platform::async::Task<Result<scan::ExactIdentityLookup>> canonical_timeline_for_exact_identities_with_visibility_retries(
        std::shared_ptr<app_server::CodexAppServerClient>, std::shared_ptr<db_utils::SettingsRepository>, std::string,
        std::string, std::optional<std::string>, std::string label, Keys keys) override {
        // The count is shared because each attempt is a coroutine of its own. It starts at zero
        // for every lookup, so a second repair does not continue the numbering of the first.
        auto attempts = std::make_shared<int>(0);
        // The lambda just forwards to a static coroutine that takes its arguments by value. They
        // live in the coroutine's own frame, so a suspended attempt does not depend on the
        // lambda's captures.
        scan::ExactIdentityAttempt attempt = [attempts, visible = visible_from](scan::IdentityKeys wanted) {
            return late_attempt(attempts, visible, std::move(wanted));
        };
        scan::ExactIdentityWait wait = [](std::chrono::milliseconds delay) { return platform::async::sleep(delay); };
        auto found = co_await scan::scan_exact_history_with_visibility_retries(std::move(label), std::move(keys),
                                                                               attempt, wait);
        // Recorded before the error check, so the count is available even if the scan fails.
        attempts_made = *attempts;
        if (!found) co_return Err(std::move(found).error());
        co_return scan::ExactIdentityLookup{.found_identity_keys = std::move(found->found),
                                            .unresolved_count = found->unresolved.size()};
    }

    static platform::async::Task<Result<scan::ExactIdentityScan>> late_attempt(std::shared_ptr<int> attempts,
                                                                              VisibleFrom visible,
                                                                              scan::IdentityKeys wanted) {
        const int attempt = ++*attempts;
        scan::ExactIdentityScan out;
        // Every key lands in exactly one of the two sets. A key visible from attempt 2 is
        // unresolved at attempt 1 and found from attempt 2 on, and a key that is not in the map
        // stays unresolved.
        for (auto& key : wanted) {
            const auto from = visible.find(key);
            (from != visible.end() && from->second <= attempt ? out.found : out.unresolved).insert(key);
        }
        co_return out;
    }

    // Must be filled before the repair starts, because each lookup copies it into its attempts.
    VisibleFrom visible_from;
    // Atomic because the coroutine on the runtime writes it while the test body reads it.
    std::atomic<int> attempts_made{0};
};

TEST_F(LegacyRepair, RowsThatShowLateAreFoundAfterTheWaitsOnTheRuntimesClock) {
    auto late = std::make_shared<LateSavedHistory>();
    // From here on the repair reads its saved history from this object and not from the fixture's
    // scripted one.
    scan::install_exact_identity_timelines(late);
    // Time on this clock moves only when the test advances it, so the waits take no real time and
    // their lengths can be checked exactly.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto manual = tovalo::testing::make_runtime(clock);

    // "b" shows from the second attempt, after 100 ms; "c" never does.
    late->visible_from = {{identity("a"), 1}, {identity("b"), 2}};
    store("t1", {notice("a", "old"), notice("b", "old")});
    // Started without blocking, since the test itself has to advance the clock while the repair
    // sleeps. The fixture's `repair` would wait for the end and get in the way of that.
    auto found = tovalo::testing::start(*manual, repair_legacy_overlay_for_opened_target(owned_context()));
    // Waits until one task is asleep before moving the clock by 100 ms. Advancing earlier would
    // not wake a sleep that begins afterwards.
    tovalo::testing::advance_when_asleep(*manual, *clock, 1, std::chrono::milliseconds(100));
    ASSERT_TRUE(found.wait());
    auto done = found.take();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(*done);
    // The first attempt found only "a" and the second, after the wait, found "b" too. No third
    // attempt follows once every key is resolved.
    EXPECT_EQ(late->attempts_made.load(), 2);
    EXPECT_TRUE(load("t1").blocks.empty());

    // The key "c" is not in `visible_from`, so this repair goes through all the retries.
    store("t1", {notice("c", "old")});
    auto missing = tovalo::testing::start(*manual, repair_legacy_overlay_for_opened_target(owned_context()));
    tovalo::testing::advance_when_asleep(*manual, *clock, 1, std::chrono::milliseconds(100));
    // Past the first wait the rows are still missing: the repair sleeps again instead of ending.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return manual->manual_sleepers() >= 1 || missing.done(); }));
    EXPECT_FALSE(missing.done());
    // The second wait is 250 ms, after the first of 100 ms. When it ends the last attempt runs,
    // and the repair finishes without sleeping again.
    tovalo::testing::advance_when_asleep(*manual, *clock, 1, std::chrono::milliseconds(250));
    ASSERT_TRUE(missing.wait());
    done = missing.take();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_FALSE(*done);
    // Three attempts with two waits between them. The unresolved row then stays stored, and the
    // stage reports that it is incomplete.
    EXPECT_EQ(late->attempts_made.load(), 3);
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"c"});
    manual->shutdown();
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::legacy
