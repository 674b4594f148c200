// Claims and the follower against the scripted fake app-server: the root
// checks of a first claim, one follower per pair, and a watched turn driven
// by the fake as another client would drive it.
#include "agents/codex/turns/watched_threads/fake_watch_fixture.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"

#include <gtest/gtest.h>

namespace tovalo::testing::watched {
namespace {

using namespace std::chrono_literals;

using WatchedThreadFollower = WatchedFakeTest;

// Runs claims on a thread of one session and follows what each claim sets going. A test writes the
// fake's scenario first, then takes a claim, which starts a follower on the global runtime, and
// then sends a "drive/..." request that makes the fake emit notifications. The follower turns
// these into chat run events, the registry's active turn and stored overlay rows, which the tests
// read back. It works apart from the test's own calls, so its results are polled for, and the
// claim is held in a local because dropping the last one ends the follower.
std::string error_text(const Result<std::unique_ptr<codex::turns::watched_threads::WatchedThreadClaim>>& r) {
    return r ? std::string("(claim)") : r.error().to_string();
}

TEST_F(WatchedThreadFollower, AFirstClaimChecksTheThreadsRoot) {
    watched_scenario(json::array(), family());
    // Replaces the link to "root" made in SetUp, so the claim has nothing to compare the thread's
    // root with.
    mapping->link(std::nullopt);
    EXPECT_EQ(error_text(acquire("child")),
              "Validation error: Session 's-watched' has no linked root for watched Codex thread 'child'");
    mapping->link("root");
    // The parent of "other-child" is "stranger", which has no parent itself, so the chain ends at
    // a root other than the session's.
    EXPECT_EQ(error_text(acquire("other-child")),
              "Validation error: Codex thread 'other-child' does not belong to session 's-watched'");
    // A refused claim leaves no entry behind: the count is absent, not zero.
    EXPECT_EQ(threads->claims_of(session, "other-child"), std::nullopt);
    // A linked thread below the root shares it.
    mapping->link("child");
    // The surrounding blanks are dropped: the claim is counted under "child" below.
    auto claim = acquire(" child ");
    ASSERT_TRUE(claim) << claim.error().to_string();
    ASSERT_TRUE(*claim);
    EXPECT_EQ(threads->claims_of(session, "child"), 1u);
    claim->reset();
    EXPECT_EQ(threads->claims_of(session, "child"), std::nullopt);
}

TEST_F(WatchedThreadFollower, ARootLookupBeyondTenSecondsFails) {
    // "thread/read" of the watched thread is never answered.
    watched_scenario(json::array({codex::app_server::testing_support::rule("thread/read", json::array())}), family());
    // Started without waiting for the result, since the test has to move the clock while the
    // lookup is still pending.
    auto started = tovalo::testing::start(*caller_, threads->acquire(session, "child"));
    // The request must have reached the fake before the clock moves, so that the ten seconds run
    // out on an unanswered read and not on an earlier step.
    ASSERT_TRUE(fake_read_method("thread/read"));
    // The lookup is timed by the caller's clock; the global clock, which drives the follower,
    // stays where it is.
    caller_clock_->advance(10s);
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(error_text(started.take()),
              "External service error: Timed out resolving root ancestry for watched Codex thread 'child' after 10 "
              "seconds");
}

TEST_F(WatchedThreadFollower, ConcurrentFirstClaimsStartOneFollower) {
    watched_scenario(json::array(), family());
    auto first = tovalo::testing::start(*caller_, threads->acquire(session, "child"));
    auto second = tovalo::testing::start(*caller_, threads->acquire(session, "child"));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    auto a = first.take();
    auto b = second.take();
    ASSERT_TRUE(a && *a && b && *b);
    // Both claims share one entry for the pair, which is why the second adds to the count and not
    // to the followers.
    EXPECT_EQ(threads->claims_of(session, "child"), 2u);
    auto client = leased_client();
    ASSERT_TRUE(client);
    // Only the follower still reads the notifications.
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] { return client->shared().publishers.broadcasts.notifications.receiver_count() == 1; }, 10000ms));
    // The receiver goes only some time after the last claim is dropped, since the follower has to
    // notice the stop first; hence the polling.
    a->reset();
    b->reset();
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] { return client->shared().publishers.broadcasts.notifications.receiver_count() == 0; }, 10000ms));
}

TEST_F(WatchedThreadFollower, AWatchedTurnIsProjectedAndSettledOnce) {
    // No notification announces the start of the turn: the first delta for "u1" is enough to make
    // it active.
    const json delta = {{"threadId", "child"}, {"turnId", "u1"}, {"itemId", "m1"}, {"delta", "hello"}};
    const json done = {{"threadId", "child"}, {"turn", {{"id", "u1"}, {"status", "completed"}}}};
    // The completion is sent twice on purpose; the repeat must not produce a second "completed"
    // event.
    watched_scenario(json::array({drive("turn", {{"item/agentMessage/delta", delta},
                                                 // Another thread's turn is not this follower's.
                                                 {"turn/completed", {{"threadId", "root"}, {"turn", {{"id", "r1"}}}}},
                                                 {"turn/completed", done},
                                                 {"turn/completed", done}})}),
                     family());
    auto claim = acquire("child");
    ASSERT_TRUE(claim && *claim);
    send_drive("turn");
    ASSERT_TRUE(tovalo::testing::eventually([&] { return run_events("completed").size() == 1; }));
    const auto completed = run_events("completed").at(0);
    // The run is named after the watched thread, not after the turn.
    EXPECT_EQ(completed.value("runId", ""), "child");
    EXPECT_EQ(completed.value("turnId", ""), "u1");
    EXPECT_EQ(completed.value("appSessionId", ""), session);
    // The turn was settled: it never becomes active again.
    EXPECT_EQ(threads->active_turn_id(session, "child"), std::nullopt);
    // A settled turn is remembered, so a late notification for "u1" cannot open it again.
    EXPECT_FALSE(threads->begin_turn(session, "child", "u1"));
    EXPECT_TRUE(run_events("failed").empty());
}

TEST_F(WatchedThreadFollower, RowsTheSavedHistoryShowsLeaveTheOverlayWhenTheTurnSettles) {
    const json delta = {{"threadId", "child"}, {"turnId", "u1"}, {"itemId", "m1"}, {"delta", "hello"}};
    const json done = {{"threadId", "child"}, {"turn", {{"id", "u1"}, {"status", "completed"}}}};
    watched_scenario(json::array({drive("turn", {{"item/agentMessage/delta", delta}, {"turn/completed", done}})}),
                     family());
    // The child's saved history already holds the reply, read from its own file.
    const auto file = layout_.runtime.storage_home / "fake-scenario.json";
    // The scenario is read back and extended, because watched_scenario writes only rules and
    // threads. This has to be done before the claim brings up the fake.
    json all;
    std::ifstream(file) >> all;
    // The saved item has the same id and text as the streamed one but a different turn id, so the
    // overlay row has to be recognised as saved without the turn ids agreeing.
    all["thread_items"] = {{"child", {{"envelopes", json::array({{{"turnId", "__thread_history__"},
                                                                  {"createdAtMs", 1000},
                                                                  {"updatedAtOrdinal", 1},
                                                                  {"item", {{"type", "agentMessage"},
                                                                            {"id", "m1"},
                                                                            {"text", "hello"}}}}})}}}};
    std::ofstream(file, std::ios::trunc) << all.dump();
    ASSERT_TRUE(db_utils::SettingsRepository(pool_).upsert_codex_profile("p1", std::nullopt, "authenticated"));
    // The session id is bound once and fills both the app session and the base session column. The
    // row ties "child" to profile "p1", inserted just above.
    ASSERT_TRUE(pool_->execute("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, "
                               "codex_thread_id, rollout_path, status) VALUES ($1, $1, 'p1', 'child', "
                               "'/elsewhere/child.jsonl', 'available')",
                               {session}));
    auto claim = acquire("child");
    ASSERT_TRUE(claim && *claim);
    send_drive("turn");
    ASSERT_TRUE(tovalo::testing::eventually([&] { return run_events("completed").size() == 1; }));
    // An overlay without blocks proves little by itself. Waiting for the fake to receive
    // "thread/items/list" shows that the saved history was asked for before the overlay is
    // checked.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            for (const json& r : records()) {
                if (r["kind"] == "received" && r["message"].value("method", "") == "thread/items/list") return true;
            }
            return false;
        },
        10000ms));
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] {
            const auto overlay =
                db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(pool_).load(session, "child");
            // A load that gives no overlay does not count as an empty one.
            return overlay && overlay->blocks.empty();
        },
        10000ms));
}

TEST_F(WatchedThreadFollower, AnErrorWithoutCompletionFailsTheTurnAfterFiveSeconds) {
    // With willRetry false and no completion to follow, the error is held back as a pending
    // failure, and the turn stays active meanwhile.
    const json error = {{"threadId", "child"}, {"turnId", "u1"}, {"willRetry", false},
                        {"error", {{"message", "model overloaded"}, {"codexErrorInfo", "serverOverloaded"}}}};
    watched_scenario(json::array({drive("error", {{"error", error}})}), family());
    auto claim = acquire("child");
    ASSERT_TRUE(claim && *claim);
    send_drive("error");
    ASSERT_TRUE(tovalo::testing::eventually([&] { return threads->active_turn_id(session, "child") == "u1"; }));
    // The follower must already be asleep on the manual clock. Moved earlier, the four seconds
    // would pass before its deadline was set, and the failure would come late.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return platform::async::Runtime::global().manual_sleepers() >= 1; }));
    global_clock->advance(4s);
    EXPECT_TRUE(run_events("failed").empty());
    // 4 s + 1 s reaches the five-second deadline exactly, and the event may appear only now.
    global_clock->advance(1s);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return run_events("failed").size() == 1; }));
    const auto failed = run_events("failed").at(0);
    EXPECT_EQ(failed.value("runId", ""), "child");
    EXPECT_EQ(failed.value("error", ""), "model overloaded");
    EXPECT_EQ(threads->active_turn_id(session, "child"), std::nullopt);
}

TEST_F(WatchedThreadFollower, AClosedStreamAbandonsTheActiveTurn) {
    const json delta = {{"threadId", "child"}, {"turnId", "u1"}, {"itemId", "m1"}, {"delta", "hello"}};
    // The reply comes before stdout is closed; the other way round, send_drive would wait for an
    // answer that could no longer arrive.
    watched_scenario(json::array({drive("turn", {{"item/agentMessage/delta", delta}}),
                                  codex::app_server::testing_support::rule(
                                      "drive/close", json::array({{{"reply", json::object()}}, {{"close_stdout", true}}}))}),
                     family());
    auto claim = acquire("child");
    ASSERT_TRUE(claim && *claim);
    send_drive("turn");
    // The turn has to be seen active before the stream closes, or the later wait for no active
    // turn could succeed before the delta was even handled.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return threads->active_turn_id(session, "child") == "u1"; }));
    send_drive("close");
    // Abandoned, not settled: the same turn may begin again.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !threads->active_turn_id(session, "child"); }));
    EXPECT_TRUE(run_events("completed").empty());
    // Accepted here, whereas the same call after a completed turn is refused.
    EXPECT_TRUE(threads->begin_turn(session, "child", "u1"));
    // Takes back the turn just begun by hand, so that none is left active when the claim goes.
    EXPECT_TRUE(threads->abandon_turn(session, "child", "u1"));
}

} // namespace
} // namespace tovalo::testing::watched
