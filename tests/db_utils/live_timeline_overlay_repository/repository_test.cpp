/*
 * Exercises the overlay repository against a database that the DbTest fixture opens for each test.
 * Two tables carry the state: one row per session and target with a JSON snapshot, and a single
 * watermark that supplies the next revision to whichever target is written. A caller reads a
 * snapshot, passes its revision to a replace call, and gets a Conflict if another write came
 * between. Tests plant damaged, obsolete or competing rows with store_raw, which goes round the
 * repository, and use a hook that runs before a replacement to lose races on purpose. A second
 * fixture covers the markers for runs still awaiting reconciliation.
 */
#include "db_utils/live_timeline_overlay_repository/repository.hpp"

#include "db_utils/live_timeline_overlay_repository/overlay_blocks.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "support/db_test.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tovalo::db_utils::live_timeline_overlay_repository {
namespace {

using namespace testing;  // overlay blocks

// 2^53 - 1, or 9007199254740991: the upper bound for revisions and settlement epochs, so that both
// stay exact as JavaScript numbers.
constexpr std::uint64_t kMax = JS_MAX_SAFE_INTEGER;

// The search resumes one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A user block whose settlement disagrees with its wire row: the read repair drops it.
LiveTimelineOverlayBlock broken_block(const std::string& id) {
    auto block = user_block(id);
    // The wire row keeps the fixture's own operationId. Passed to replace, such a block is refused
    // with a StorageError; planted with store_raw, it stays in the row until load drops it.
    block.settlement.operation_id = "other";
    return block;
}

// Gives each test a new repository with two sessions, s1 and s2, and helpers that look at the
// tables directly, so that a test can tell what was stored from what the repository reports.
class OverlayRepoTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        // pool_ and the session helper come from the base fixture, so it is set up first.
        DbTest::SetUp();
        // Overlay rows reference a session by foreign key. Without these two rows, writes for s1
        // and s2 would fail with a SqlError, as they do for "ghost".
        insert_session_row("s1");
        insert_session_row("s2");
        repo_ = std::make_unique<LiveTimelineOverlayRepository>(pool_);
    }

    // count() returns the integer that the query selects, here the revision itself and not a
    // number of rows.
    std::int64_t watermark() { return count("SELECT revision FROM chat_live_timeline_overlay_revisions"); }
    std::int64_t row_revision(std::string_view session, std::string_view target) {
        auto row = pool_->query_optional(
            "SELECT revision FROM chat_live_timeline_overlays WHERE app_session_id = ? AND timeline_target_id = ?",
            {session, target});
        // This proves only that the query ran. A missing row leaves the inner optional empty and
        // yields -1, which is not a valid revision, so the caller's comparison fails.
        EXPECT_TRUE(row);
        return row && *row ? *(*row)->i64("revision") : -1;
    }
    std::string row_json(std::string_view session, std::string_view target) {
        auto row = pool_->query_one(
            "SELECT snapshot_json FROM chat_live_timeline_overlays WHERE app_session_id = ? AND timeline_target_id = ?",
            {session, target});
        EXPECT_TRUE(row);
        return row ? *row->text("snapshot_json") : "";
    }
    // Writes a row as another writer (or an older version) would, raising the
    // watermark with it.
    void store_raw(std::string_view session, std::string_view target, std::int64_t revision, const std::string& json) {
        // An upsert with no validation and no revision check, which lets a test store damaged
        // blocks, old formats or a column that disagrees with its payload.
        exec("INSERT INTO chat_live_timeline_overlays (app_session_id, timeline_target_id, revision, snapshot_json) "
             "VALUES (?, ?, ?, ?) ON CONFLICT(app_session_id, timeline_target_id) DO UPDATE SET "
             "revision = excluded.revision, snapshot_json = excluded.snapshot_json",
             {session, target, revision, json});
        // MAX keeps the watermark from dropping when a test plants a lower revision. A watermark
        // left behind the row would hand out revisions that are already in use.
        exec("UPDATE chat_live_timeline_overlay_revisions SET revision = MAX(revision, ?)", {revision});
    }
    void store_raw(std::string_view session, std::string_view target, const LiveTimelineOverlaySnapshot& snapshot) {
        // The column takes the snapshot's own revision, so the two agree. A test that wants them
        // to differ calls the other overload with its own number.
        store_raw(session, target, static_cast<std::int64_t>(snapshot.revision), *to_json_text(snapshot));
    }
    static std::string obsolete_json(std::uint64_t epoch) {
        // Doubled braces are fmt's escape for literal ones. Epoch 5 gives
        // {"formatVersion":2,"settlementEpoch":5,"revision":1,"rows":[]}. The payload revision
        // stays 1 whatever the column holds, so a result can be traced to the column.
        return fmt::format(R"({{"formatVersion":2,"settlementEpoch":{},"revision":1,"rows":[]}})", epoch);
    }
    // Unwraps a read that must hold a current snapshot. A failed read or the obsolete alternative
    // is recorded as a failure and gives a default snapshot, so std::get cannot throw and the test
    // runs on.
    LiveTimelineOverlaySnapshot current(const Result<StoredOverlayRead>& read) {
        EXPECT_TRUE(read) << read.error().to_string();
        EXPECT_TRUE(read && std::holds_alternative<LiveTimelineOverlaySnapshot>(*read));
        return read && std::holds_alternative<LiveTimelineOverlaySnapshot>(*read)
                   ? std::get<LiveTimelineOverlaySnapshot>(*read)
                   : LiveTimelineOverlaySnapshot{};
    }

    // Held by pointer so that a test can destroy the repository before it closes the pool.
    std::unique_ptr<LiveTimelineOverlayRepository> repo_;
};

TEST_F(OverlayRepoTest, MissingTargetReadsEmptyAtTheWatermarkAndFirstWriteTakesRevisionOne) {
    // A target without a row is no error: it reads as no blocks, with the watermark as its
    // revision, and that is the number a first write must pass.
    const auto empty = current(repo_->read_snapshot("s1", "t1"));
    EXPECT_EQ(empty, snapshot_of({}, 0, 0));
    EXPECT_EQ(empty.format_version, 4u);

    auto stored = repo_->replace("s1", "t1", 0, {user_block(), reply_block()});
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(*stored, snapshot_of({user_block(), reply_block()}, 1, 0));
    EXPECT_EQ(watermark(), 1);
    EXPECT_EQ(row_revision("s1", "t1"), 1);
    EXPECT_EQ(current(repo_->read_snapshot("s1", "t1")), *stored);
    EXPECT_EQ(repo_->load("s1", "t1"), *stored);
    EXPECT_EQ(current(repo_->read_snapshot("s2", "t1")).revision, 1u);  // other targets read at the watermark
}

TEST_F(OverlayRepoTest, NewTargetConflictsWithAWriteElsewhere) {
    ASSERT_TRUE(repo_->replace("s1", "t1", 0, {}));
    const auto seen = current(repo_->read_snapshot("s1", "t2")).revision;
    EXPECT_EQ(seen, 1u);
    // This write moves the watermark from 1 to 2, so the 1 that was read for t2 is out of date
    // although nobody touched t2.
    ASSERT_TRUE(repo_->replace("s2", "t1", 1, {}));
    auto lost = repo_->replace("s1", "t2", seen, {user_block()});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(lost.error().to_string(), "Conflict: Live timeline overlay changed concurrently; reload before publishing");
    const auto again = current(repo_->read_snapshot("s1", "t2")).revision;
    EXPECT_EQ(again, 2u);
    // The second read gave 2, and the write based on it is stored as 3.
    auto won = repo_->replace("s1", "t2", again, {user_block()});
    ASSERT_TRUE(won);
    EXPECT_EQ(won->revision, 3u);
}

TEST_F(OverlayRepoTest, StaleRevisionMovesNeitherTable) {
    ASSERT_TRUE(repo_->replace("s1", "t1", 0, {user_block()}));
    ASSERT_TRUE(repo_->replace("s1", "t1", 1, {user_block(), system_block()}));
    const auto json = row_json("s1", "t1");
    // The row is at revision 2, so a write based on 1 is out of date.
    auto r = repo_->replace("s1", "t1", 1, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(watermark(), 2);
    EXPECT_EQ(row_json("s1", "t1"), json);
}

TEST_F(OverlayRepoTest, RefusalsThatLeaveTheWatermark) {
    // 2^63, one more than a signed 64-bit column can hold. The answer is this error and not a
    // Conflict, although the watermark is 0.
    auto too_large = repo_->replace("s1", "t1", 9223372036854775808ULL, {});
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(), "Storage error: Live timeline overlay revision is too large");

    // Blocks that fail validation roll the increment back.
    auto invalid = repo_->replace("s1", "t1", 0, {broken_block("u1")});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind(), ErrorKind::StorageError);
    EXPECT_EQ(watermark(), 0);
    // Each block passes by itself, but together they repeat one identity, which a snapshot may not
    // do.
    auto duplicate = repo_->replace("s1", "t1", 0, {user_block(), user_block()});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(watermark(), 0);

    // A base session without a row violates the foreign key.
    auto orphan = repo_->replace("ghost", "t1", 0, {});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind(), ErrorKind::SqlError);
    EXPECT_EQ(watermark(), 0);

    // With the watermark at 2^53 - 1, the next revision would be 2^53. The second pass of the loop
    // shows that the first refusal did not move the watermark.
    exec("UPDATE chat_live_timeline_overlay_revisions SET revision = ?", {static_cast<std::int64_t>(kMax)});
    for (int i = 0; i < 2; ++i) {
        auto overflow = repo_->replace("s1", "t9", kMax, {});
        ASSERT_FALSE(overflow);
        EXPECT_EQ(overflow.error().to_string(), "Storage error: Live timeline overlay revision overflowed");
    }
    EXPECT_EQ(watermark(), static_cast<std::int64_t>(kMax));
}

TEST_F(OverlayRepoTest, SettlementEpochAdvancesOnlyWhenAsked) {
    auto a = repo_->replace("s1", "t1", 0, {user_block()});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->settlement_epoch, 0u);
    // The flag raises the epoch by one, from 0 to 1. The plain replace after it carries the 1
    // over, even though it clears the blocks.
    auto b = repo_->replace_with_epoch_change("s1", "t1", 1, {user_block()}, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->settlement_epoch, 1u);
    auto c = repo_->replace("s1", "t1", 2, {});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->settlement_epoch, 1u);
    // The handoff call takes the same flag: true gives epoch 2, and false in the next call keeps
    // it.
    auto d = repo_->replace_after_canonical_handoff("s1", "t1", 3, {}, true);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->settlement_epoch, 2u);
    auto e = repo_->replace_after_canonical_handoff("s1", "t1", 4, {}, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->settlement_epoch, 2u);

    // Five writes have brought the row to revision 5. This plants revision 6 with the epoch at its
    // upper bound, to reach the next increment without counting up to it.
    store_raw("s1", "t1", snapshot_of({}, 6, kMax));
    auto top = repo_->replace_with_epoch_change("s1", "t1", 6, {}, true);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().to_string(), "Storage error: Live timeline overlay settlement epoch overflowed");
    EXPECT_EQ(watermark(), 6);
    // Only raising the epoch is refused; a write that keeps it still succeeds at the bound.
    auto kept = repo_->replace("s1", "t1", 6, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->settlement_epoch, kMax);
}

TEST_F(OverlayRepoTest, PayloadRevisionMustMatchItsColumn) {
    auto snapshot = snapshot_of({user_block()}, 7, 0);
    // The column says 8 and the payload 7. None of the calls below picks one of the two: they fail
    // with the same text, and the watermark stays at 8.
    store_raw("s1", "t1", 8, *to_json_text(snapshot));
    const std::string text = "Storage error: Live timeline overlay revision does not match its durable payload";
    EXPECT_EQ(repo_->read_snapshot("s1", "t1").error().to_string(), text);
    EXPECT_EQ(repo_->load("s1", "t1").error().to_string(), text);
    EXPECT_EQ(repo_->replace("s1", "t1", 8, {}).error().to_string(), text);
    EXPECT_EQ(repo_->list_session_snapshots("s1").error().to_string(), text);
    EXPECT_EQ(watermark(), 8);
}

TEST_F(OverlayRepoTest, UnreadableStoredRows) {
    // The format version is the current one but blocks is a number, so the row counts as invalid
    // and not as obsolete.
    store_raw("s1", "bad-json", 1, R"({"formatVersion":4,"settlementEpoch":0,"revision":1,"blocks":7})");
    auto read = repo_->read_snapshot("s1", "bad-json");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().detail().starts_with("Live timeline overlay is invalid: ")) << read.error().detail();
    // Replacement reads the stored row as well, so it fails too, with wording of its own, although
    // the revision passed is the right one.
    auto replaced = repo_->replace("s1", "bad-json", 1, {});
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().detail().starts_with("Live timeline overlay is invalid during replacement: "))
        << replaced.error().detail();
}

TEST_F(OverlayRepoTest, ObsoleteRowIsResetPastItsEpoch) {
    store_raw("s1", "t1", 3, obsolete_json(5));
    auto read = repo_->read_snapshot("s1", "t1");
    ASSERT_TRUE(read);
    // The column's 3 is reported, not the 1 inside the old payload.
    EXPECT_EQ(std::get<ObsoleteOverlayRevision>(*read).revision, 3u);

    auto loaded = repo_->load("s1", "t1");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The reset stores an empty snapshot at the next revision, 3 + 1 = 4, and moves the old epoch
    // on by one, 5 + 1 = 6.
    EXPECT_EQ(*loaded, snapshot_of({}, 4, 6));
    EXPECT_EQ(current(repo_->read_snapshot("s1", "t1")), *loaded);
}

TEST_F(OverlayRepoTest, LoadRepairsAndWritesBack) {
    store_raw("s1", "t1", snapshot_of({user_block("u1"), broken_block("u2"), system_block()}, 5, 2));
    platform::log::capture_start();
    auto loaded = repo_->load("s1", "t1");
    platform::log::capture_take();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // u2 is dropped and the others keep their order. The repair counts as a write, so revision 5
    // becomes 6, while the epoch stays 2.
    EXPECT_EQ(*loaded, snapshot_of({user_block("u1"), system_block()}, 6, 2));
    EXPECT_EQ(current(repo_->read_snapshot("s1", "t1")), *loaded);
    EXPECT_EQ(watermark(), 6);
}

TEST_F(OverlayRepoTest, RepairRetriesAfterOneLostRace) {
    store_raw("s1", "t1", snapshot_of({user_block("u1"), broken_block("u2")}, 5, 0));
    int races = 0;
    // Runs between the repair's read and its write. The first call plants revision 6, so the write
    // based on 5 loses; later calls do nothing and let the retry through.
    repo_->set_before_replace_for_testing([&](std::string_view session, std::string_view target) {
        if (races++ > 0) return;
        EXPECT_EQ(session, "s1");
        store_raw(session, target, snapshot_of({system_block(), broken_block("u3")}, 6, 0));
    });
    platform::log::capture_start();
    auto loaded = repo_->load("s1", "t1");
    const auto log = platform::log::capture_take();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The retry starts from the new row: it drops u3, keeps the system block and stores revision
    // 7. Nothing from the first read, such as u1, comes back.
    EXPECT_EQ(*loaded, snapshot_of({system_block()}, 7, 0));
    EXPECT_EQ(current(repo_->read_snapshot("s1", "t1")), *loaded);
    EXPECT_EQ(occurrences(log, "Live timeline overlay read repair lost its compare-and-swap race"), 1u) << log;
    // The log target is a fixed text that starts with app, not with the C++ namespace tovalo.
    EXPECT_NE(log.find("app::db_utils::live_timeline_overlay_repository::repository"), std::string::npos) << log;
}

TEST_F(OverlayRepoTest, RepairLosingThreeRacesServesTheRepairedFormUnsaved) {
    store_raw("s1", "t1", snapshot_of({user_block("u1"), broken_block("u2")}, 5, 0));
    std::int64_t next = 6;
    // Plants a newer damaged row before each attempt: the repairs based on 5, 6 and 7 lose to 6, 7
    // and 8.
    repo_->set_before_replace_for_testing([&](std::string_view session, std::string_view target) {
        store_raw(session, target, snapshot_of({system_block(), broken_block("u3")}, static_cast<std::uint64_t>(next++), 0));
    });
    platform::log::capture_start();
    auto loaded = repo_->load("s1", "t1");
    const auto log = platform::log::capture_take();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // After the third loss, load stops trying to save and returns the repaired form of the last
    // row under that row's revision, 8.
    EXPECT_EQ(*loaded, snapshot_of({system_block()}, 8, 0));
    EXPECT_EQ(occurrences(log, "Live timeline overlay read repair lost its compare-and-swap race"), 3u) << log;
    // The row holds the third writer's damaged form.
    EXPECT_EQ(row_revision("s1", "t1"), 8);
    // read_snapshot does not repair, so the broken block is still among the two.
    EXPECT_EQ(current(repo_->read_snapshot("s1", "t1")).blocks.size(), 2u);
}

TEST_F(OverlayRepoTest, ObsoleteResetGivesWayToACurrentWriter) {
    store_raw("s1", "t1", 3, obsolete_json(1));
    repo_->set_before_replace_for_testing([&](std::string_view session, std::string_view target) {
        store_raw(session, target, snapshot_of({user_block()}, 4, 9));
    });
    platform::log::capture_start();
    auto loaded = repo_->load("s1", "t1");
    const auto log = platform::log::capture_take();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // After the loss load reads again, finds a current row that needs no repair and returns it as
    // it stands. The reset's own epoch, 1 + 1 = 2, is not applied.
    EXPECT_EQ(*loaded, snapshot_of({user_block()}, 4, 9));
    EXPECT_EQ(occurrences(log, "Live timeline overlay obsolete reset lost its compare-and-swap race"), 1u) << log;
}

TEST_F(OverlayRepoTest, ObsoleteResetGivesUpAfterThreeLostRaces) {
    store_raw("s1", "t1", 3, obsolete_json(1));
    // Each attempt meets another obsolete row: the resets of 3, 4 and 5 lose to 4, 5 and 6.
    std::int64_t next = 4;
    repo_->set_before_replace_for_testing(
        [&](std::string_view session, std::string_view target) { store_raw(session, target, next++, obsolete_json(1)); });
    platform::log::capture_start();
    auto loaded = repo_->load("s1", "t1");
    const auto log = platform::log::capture_take();
    ASSERT_FALSE(loaded);
    // Unlike a repair that keeps losing, this ends in an error and returns no snapshot. The
    // message names the last planted revision, 6.
    EXPECT_EQ(loaded.error().to_string(), "Conflict: Live timeline overlay obsolete reset could not replace revision 6");
    EXPECT_EQ(occurrences(log, "obsolete reset lost its compare-and-swap race"), 3u) << log;
}

TEST_F(OverlayRepoTest, SkillsAgentSessionReachesItsBaseSessionRows) {
    // Writes, load and listing map this id to s1 and so share its rows; read_snapshot takes the id
    // as given.
    const std::string scoped = "s1::skills-agent";
    auto stored = repo_->replace(scoped, "t1", 0, {user_block()});
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(row_revision("s1", "t1"), 1);
    EXPECT_EQ(repo_->load(scoped, "t1"), *stored);
    EXPECT_EQ(repo_->load("s1", "t1"), *stored);
    auto next = repo_->replace_with_epoch_change(scoped, "t1", 1, {}, true);
    ASSERT_TRUE(next);
    auto handoff = repo_->replace_after_canonical_handoff(scoped, "t1", 2, {}, false);
    ASSERT_TRUE(handoff);
    EXPECT_EQ(row_revision("s1", "t1"), 3);

    // The unmapped id names no row: the empty snapshot at the watermark.
    EXPECT_EQ(current(repo_->read_snapshot(scoped, "t1")), snapshot_of({}, 3, 0));

    auto listed = repo_->list_session_snapshots(scoped);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].first, "t1");
    EXPECT_EQ((*listed)[0].second, *handoff);
}

TEST_F(OverlayRepoTest, ListingLoadsEveryTarget) {
    auto none = repo_->list_session_snapshots("s1");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(repo_->replace("s1", "a", 0, {user_block()}));
    ASSERT_TRUE(repo_->replace("s1", "b", 1, {}));
    ASSERT_TRUE(repo_->replace("s2", "c", 2, {}));
    // An obsolete row must not make the listing fail: it is returned as a snapshot beside the
    // current ones.
    store_raw("s1", "old", 4, obsolete_json(0));
    auto listed = repo_->list_session_snapshots("s1");
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 3u);
    std::vector<std::string> targets;
    for (const auto& [target, snapshot] : *listed) targets.push_back(target);
    // Sorted here so that the test does not depend on the order of the listing.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"a", "b", "old"}));
}

// Both ends are inclusive: 0 and 2^53 - 1 pass, while -1 and 2^53 fail with separate messages.
TEST_F(OverlayRepoTest, DurableRevisionBounds) {
    EXPECT_EQ(LiveTimelineOverlayRepository::durable_revision(0), 0u);
    EXPECT_EQ(LiveTimelineOverlayRepository::durable_revision(static_cast<std::int64_t>(kMax)), kMax);
    EXPECT_EQ(LiveTimelineOverlayRepository::durable_revision(-1).error().detail(),
              "Live timeline overlay revision is negative");
    EXPECT_EQ(LiveTimelineOverlayRepository::durable_revision(static_cast<std::int64_t>(kMax) + 1).error().detail(),
              "Live timeline overlay revision is too large");
}

TEST_F(OverlayRepoTest, RowsGoWithTheirSession) {
    ASSERT_TRUE(repo_->replace("s1", "t1", 0, {user_block()}));
    // The overlay row goes with its session, with no call to the repository.
    exec("DELETE FROM sessions WHERE id = 's1'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_live_timeline_overlays"), 0);
    EXPECT_EQ(watermark(), 1);  // the watermark never goes back
}

TEST_F(OverlayRepoTest, SnapshotSurvivesAReopen) {
    auto stored = repo_->replace("s1", "t1", 0, {user_block(), command_block(), patch_block(), marker_block()});
    ASSERT_TRUE(stored) << stored.error().to_string();
    // The repository goes before the pool it was built on. Dropping the pool as well means that
    // the reads below must come from the database at path_ and not from state held in memory.
    repo_.reset();
    pool_->close();
    pool_.reset();

    auto reopened = platform::sql::Pool::connect(path_, platform::sql::app_pool_options());
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    LiveTimelineOverlayRepository repo(*reopened);
    EXPECT_EQ(current(repo.read_snapshot("s1", "t1")), *stored);
    EXPECT_EQ(repo.load("s1", "t1"), *stored);
    // The watermark was kept too: it is still 1, so a new target starts from it and gets 2.
    auto next = repo.replace("s1", "t2", 1, {});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->revision, 2u);
    (*reopened)->close();
}

// Wraps the two marker queries so that a failed query is reported as such and not mistaken for an
// empty list or a missing marker.
class PendingCleanupTest : public OverlayRepoTest {
protected:
    std::vector<std::string> runs(std::string_view session) {
        auto r = repo_->pending_settled_run_reconciliation_runs(session);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::vector<std::string>{};
    }
    bool has(std::string_view session, std::string_view run) {
        auto r = repo_->has_pending_settled_run_reconciliation(session, run);
        EXPECT_TRUE(r) << r.error().to_string();
        return r && *r;
    }
};

TEST_F(PendingCleanupTest, RecordTestListAndClear) {
    EXPECT_TRUE(runs("s1").empty());
    // b is recorded twice. The second call succeeds without adding a row, so four calls leave
    // three rows. The list comes back sorted by run id, not in the order of recording.
    for (const char* run : {"b", "a", "c", "b"}) ASSERT_TRUE(repo_->record_pending_settled_run_reconciliation("s1", run));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_pending_terminal_overlay_cleanups"), 3);
    EXPECT_EQ(runs("s1"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(has("s1", "a"));
    EXPECT_FALSE(has("s2", "a"));
    EXPECT_FALSE(has("s1", "z"));

    // Clearing a run that has no marker succeeds, so a caller may repeat a clear.
    ASSERT_TRUE(repo_->clear_pending_settled_run_reconciliation("s1", "z"));
    ASSERT_TRUE(repo_->clear_pending_settled_run_reconciliation("s1", "b"));
    EXPECT_EQ(runs("s1"), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(has("s1", "b"));
}

TEST_F(PendingCleanupTest, SkillsAgentIdsShareTheBaseSessionMarkers) {
    // One marker is written under each form of the id and looked up under the other, which shows
    // that recording, testing, listing and clearing map the id alike.
    ASSERT_TRUE(repo_->record_pending_settled_run_reconciliation("s1::skills-agent", "r1"));
    ASSERT_TRUE(repo_->record_pending_settled_run_reconciliation("s1", "r2"));
    EXPECT_TRUE(has("s1", "r1"));
    EXPECT_TRUE(has("s1::skills-agent", "r2"));
    EXPECT_EQ(runs("s1::skills-agent"), (std::vector<std::string>{"r1", "r2"}));
    ASSERT_TRUE(repo_->clear_pending_settled_run_reconciliation("s1::skills-agent", "r2"));
    EXPECT_EQ(runs("s1"), (std::vector<std::string>{"r1"}));
}

TEST_F(PendingCleanupTest, MarkersBelongToAnExistingSession) {
    auto orphan = repo_->record_pending_settled_run_reconciliation("ghost", "r1");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind(), ErrorKind::SqlError);
    ASSERT_TRUE(repo_->record_pending_settled_run_reconciliation("s1", "r1"));
    // The marker disappears with its session and needs no clear of its own.
    exec("DELETE FROM sessions WHERE id = 's1'");
    EXPECT_TRUE(runs("s1").empty());
}

} // namespace
} // namespace tovalo::db_utils::live_timeline_overlay_repository
