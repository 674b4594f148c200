// The live refresh of quiet targets: which targets a cycle reloads, one task
// per key, stop, retirement and revival, and that only the relay hears of it.
#include "chat/runs/live_timeline/refresh/refresh.hpp"

#include "chat/runs/live_stream_fixture.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "platform/log/log.hpp"
#include "support/scripted_run_back_ends.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::runs::live_timeline::refresh {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovalo::testing::eventually;

// A target is due when its publication count has not moved since the previous cycle. With no
// previous entry a count of 0 is already quiet, while a higher one is taken as just published.
// With previous a=2, b=2 and current a=3, b=2 only b is due. The first case lists b before a and
// expects a, b, so the result follows key order and not the order of entry.
TEST(LiveRefreshRepairTargets, QuietTargetsInKeyOrder) {
    struct Case {
        const char* name;
        TargetGenerations current;
        TargetGenerations previous;
        std::vector<std::string> expected;
    } cases[] = {
        {"first seen unpublished", {{"b", 0}, {"a", 0}}, {}, {"a", "b"}},
        {"first seen published", {{"a", 1}}, {}, {}},
        {"published since", {{"a", 3}, {"b", 2}}, {{"a", 2}, {"b", 2}}, {"b"}},
        {"quiet since", {{"a", 3}}, {{"a", 3}}, {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_targets(c.current, c.previous), c.expected) << c.name;

    TargetGenerations generations;
    // Each true adds one to the target's count. A false adds nothing but still creates the entry,
    // which is how a target that never published becomes known to the cycles: b ends at 2 after
    // two true entries, a at 0 after two false ones.
    register_target_publications(generations, {{"a", false}, {"b", true}, {"b", true}, {"a", false}});
    EXPECT_EQ(generations, (TargetGenerations{{"a", 0}, {"b", 2}}));
}

class LiveRefreshTest : public tovalo::testing::LiveStreamTest {
protected:
    using Repository = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;

    void SetUp() override {
        LiveStreamTest::SetUp();
        insert_session_row(session);
        shell_->manage<agents::codex::turns::watched_threads::WatchedThreads>(watched);
        // The relay link is the only witness of a refresh here: the tests read the payloads it
        // admitted, so it must hold interest in the session before anything is scheduled.
        relay = link();
        relay->grant_interest(session);
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        // The registry is reached through free functions and outlives the fixture, so runs of this
        // session still active are ended here. Runs of other sessions are left alone.
        for (const auto& run : registry::list_active_chat_runs()) {
            if (run.app_session_id == session) registry::finish_chat_run(session, run.run_id);
        }
        // A watched-thread key belongs to no chat run, so the loop above cannot reach its task. It
        // is stopped by name instead; in tests that never scheduled it there is no entry and
        // nothing happens.
        stop_active_run_live_refresh(session, "th-w", true);
        LiveStreamTest::TearDown();
    }

    // The guard is moved into the fixture because a run finishes when its guard is destroyed, and
    // a local guard would end it on return. The id is read first, while the guard still holds the
    // run.
    std::string begin_run() {
        auto guard = registry::begin_chat_run_guard(session);
        EXPECT_TRUE(guard.has_value());
        std::string id = guard->run_id();
        guards.push_back(std::make_unique<registry::ChatRunGuard>(std::move(*guard)));
        return id;
    }
    // A stored (empty) overlay, so that the relay accepts its revision.
    void store_overlay(const std::string& target) {
        Repository repository(pool_);
        auto loaded = repository.load(session, target);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        ASSERT_TRUE(repository.replace(session, target, loaded->revision, {}));
    }
    // Targets accumulate under the key made of session, run and watched flag. Scheduling the same
    // key again only adds publications to the task that is already there.
    void schedule(const std::string& run, std::vector<TargetPublication> publications, bool watched_thread = false) {
        schedule_active_run_live_refresh(*shell_, session, run, watched_thread, publications);
    }
    // Targets refreshed so far, in order ("main" for the session's own timeline).
    std::vector<std::string> refreshed() const {
        std::vector<std::string> out;
        for (const auto& admitted : relay->admitted()) {
            const auto& thread = admitted.payload["threadId"];
            out.push_back(thread.is_null() ? "main" : thread.get<std::string>());
        }
        return out;
    }
    // One 5 s cycle of the key's one task: the timer fires as the clock moves,
    // and the cycle is over once `refreshes` payloads went out and the task
    // sleeps again.
    void cycle(std::size_t refreshes) {
        // The argument is the running total of payloads since the test began, not the number in
        // this cycle: cycle(2) followed by cycle(5) expects three new ones. The exact comparison
        // comes last, after the task sleeps again, because only then can no late payload of this
        // cycle slip past it.
        advance(kLiveRefreshInterval, 1);
        ASSERT_TRUE(eventually([&] { return relay->admitted().size() >= refreshes; }));
        ASSERT_TRUE(eventually([] { return platform::async::Runtime::global().manual_sleepers() >= 1; }));
        EXPECT_EQ(relay->admitted().size(), refreshes);
    }

    std::shared_ptr<tovalo::testing::ScriptedRunBackEnds> back_ends = std::make_shared<tovalo::testing::ScriptedRunBackEnds>();
    // Members are built in the order of declaration, so the back ends above must come first to be
    // there when this one installs them.
    tovalo::testing::InstalledRunBackEnds installed{back_ends};
    std::shared_ptr<tovalo::testing::ScriptedOverlayWatchedThreads> watched =
        std::make_shared<tovalo::testing::ScriptedOverlayWatchedThreads>();
    std::shared_ptr<tovalo::testing::RecordingDeviceLink> relay;
    const std::string session = "s-" + utils::ids::new_v4_uuid();
    std::vector<std::unique_ptr<registry::ChatRunGuard>> guards;
};

TEST_F(LiveRefreshTest, PublishedTargetsAreSkippedAndQuietOnesRefreshedOncePerCycle) {
    const auto run = begin_run();
    store_overlay(session);
    store_overlay("child-1");
    store_overlay("quiet");
    // The main timeline first seen published; the quiet thread first seen unpublished.
    schedule(run, {{session, true}, {"quiet", false}});
    schedule(run, {{"child-1", true}});
    const auto token = active_run_live_refresh_token(LiveRefreshKey::make(session, run, false));
    ASSERT_TRUE(token);

    // The counts are now main 1, quiet 0 and child-1 1, with no earlier cycle to compare with.
    // Only the zero count is due, hence a single payload.
    cycle(1);
    EXPECT_EQ(refreshed(), std::vector<std::string>{"quiet"}) << "first cycle";
    // Published continuously: never reloaded.
    schedule(run, {{session, true}, {"child-1", true}});
    // The second scheduling raised main and child-1 from 1 to 2, so both differ from the counts of
    // the first cycle. The quiet thread stays at 0 and is the only one due again.
    cycle(2);
    EXPECT_EQ(refreshed(), (std::vector<std::string>{"quiet", "quiet"}));
    // Publishing stopped: each target once per cycle.
    cycle(5);
    // Nothing was published before the third cycle, so all three counts match and three payloads
    // bring the total from 2 to 5. Within the cycle they go by key: child-1, quiet, then the
    // session id, which begins with \"s-\" and shows up as main.
    EXPECT_EQ(refreshed(), (std::vector<std::string>{"quiet", "quiet", "child-1", "quiet", "main"}));

    EXPECT_EQ(active_run_live_refresh_token(LiveRefreshKey::make(session, run, false)), token)
        << "scheduling the active key again starts no second task";
    EXPECT_EQ(platform::async::Runtime::global().manual_sleepers(), 1u);

    const auto payloads = relay->admitted();
    EXPECT_EQ(payloads[4].payload["event"], "blocks");
    EXPECT_EQ(payloads[4].payload["appSessionId"], session);
    EXPECT_EQ(payloads[4].payload["liveOverlay"]["revision"], Repository(pool_).load(session, session)->revision);
    EXPECT_EQ(payloads[2].payload["threadId"], "child-1");
    EXPECT_TRUE(events("chat:stream").empty()) << "nothing goes to the windows";
}

TEST_F(LiveRefreshTest, FinishingTheRunAbortsAndRemovesTheTaskAtOnce) {
    const auto run = begin_run();
    schedule(run, {{session, false}});
    // The task must be asleep before the run ends. Otherwise the later wait for zero sleepers
    // could succeed merely because the task had not reached its sleep yet.
    ASSERT_TRUE(eventually([] { return platform::async::Runtime::global().manual_sleepers() == 1; }));
    guards.clear();  // finishes the run
    // This is checked without waiting, since the entry is gone by the time the guard's release
    // returns. The task itself ends on the runtime a little later, which is why the sleeper count
    // is polled.
    EXPECT_FALSE(active_run_live_refresh_token(LiveRefreshKey::make(session, run, false)));
    EXPECT_TRUE(eventually([] { return platform::async::Runtime::global().manual_sleepers() == 0; }))
        << "the task was aborted in its sleep";
    // A scheduling for the finished run is ignored.
    schedule(run, {{session, true}});
    EXPECT_FALSE(active_run_live_refresh_token(LiveRefreshKey::make(session, run, false)));
}

TEST_F(LiveRefreshTest, AnUnauthorizedKeyRetiresAtItsNextCycle) {
    const std::string thread = "th-w";
    store_overlay(thread);
    watched->authorized.insert({session, thread, thread, thread});
    // For a watched thread the thread id takes the place of the run id. No chat run is begun, so
    // the key lives on the authorization entry alone.
    schedule(thread, {{thread, false}}, true);
    cycle(1);
    EXPECT_EQ(refreshed(), std::vector<std::string>{thread});

    {
        // The task exists by now and may consult the set from another thread, so the change is
        // made under the mutex.
        std::lock_guard lock(watched->mutex);
        watched->authorized.clear();
    }
    schedule(thread, {{thread, true}}, true);  // ignored: not authorized
    // The clock is moved directly instead of through cycle(), which waits for the task to sleep
    // again. This task ends at its wake-up and never does.
    advance(kLiveRefreshInterval, 1);
    EXPECT_TRUE(eventually([&] { return !active_run_live_refresh_token(LiveRefreshKey::make(session, thread, true)); }));
    EXPECT_TRUE(eventually([] { return platform::async::Runtime::global().manual_sleepers() == 0; }));
    EXPECT_EQ(refreshed(), std::vector<std::string>{thread});
}

TEST_F(LiveRefreshTest, ASchedulingDuringRetirementStartsANewTaskThatTheOldOneLeavesAlone) {
    const auto run = begin_run();
    store_overlay(session);
    schedule(run, {{session, false}});
    const auto key = LiveRefreshKey::make(session, run, false);
    const auto old_token = *active_run_live_refresh_token(key);
    ASSERT_TRUE(eventually([] { return platform::async::Runtime::global().manual_sleepers() == 1; }));
    // The old task found itself unauthorized: its entry is retiring.
    ASSERT_TRUE(retire_if_still_unauthorized(key, old_token, [] { return false; }));
    EXPECT_FALSE(owned_target_generations(key, old_token));

    schedule(run, {{"other", true}});
    const auto new_token = active_run_live_refresh_token(key);
    ASSERT_TRUE(new_token);
    EXPECT_GT(*new_token, old_token);
    EXPECT_EQ(owned_target_generations(key, *new_token), (TargetGenerations{{session, 0}, {"other", 1}}))
        << "the generations carry over";
    // Whichever task sleeps is woken until the new one has refreshed: the old
    // one, aborted, ends without touching the new entry.
    for (int i = 0; i < 3 && relay->admitted().empty(); ++i) {
        advance(kLiveRefreshInterval, 1);
        eventually([&] { return !relay->admitted().empty(); }, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(eventually([] { return platform::async::Runtime::global().manual_sleepers() == 1; }));
    EXPECT_EQ(active_run_live_refresh_token(key), new_token);
    EXPECT_EQ(refreshed(), std::vector<std::string>{"main"});
    // A stale task's removal never touches another token's entry.
    remove_retiring_entry_if_owned(key, old_token);
    EXPECT_EQ(active_run_live_refresh_token(key), new_token);
}

TEST_F(LiveRefreshTest, AFailedLoadIsLoggedAndTheOtherTargetsStillRefresh) {
    const auto run = begin_run();
    store_overlay("a-good");
    store_overlay("z-good");
    // The row is written with plain SQL, past the repository, so that loading this target fails.
    // Its name sorts between the two good ones, which shows that the targets after the failure are
    // still handled.
    exec("INSERT INTO chat_live_timeline_overlays (app_session_id, timeline_target_id, revision, snapshot_json) "
         "VALUES ($1, 'm-bad', 9007199254740993, '{}')",
         {session});
    schedule(run, {{"a-good", false}, {"m-bad", false}, {"z-good", false}});
    cycle(2);
    EXPECT_EQ(refreshed(), (std::vector<std::string>{"a-good", "z-good"}));
    const auto log = platform::log::capture_drain();
    EXPECT_NE(log.find("ERROR app::chat::runs::live_timeline::refresh: Could not reload durable live timeline overlay: "),
              std::string::npos)
        << log;
    // A further cycle yields two more payloads, so the failed load ended neither the cycle nor the
    // task.
    cycle(4);
    EXPECT_EQ(refreshed(), (std::vector<std::string>{"a-good", "z-good", "a-good", "z-good"}));
}

} // namespace
} // namespace tovalo::chat::runs::live_timeline::refresh
