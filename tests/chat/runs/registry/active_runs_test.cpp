// The active chat run registry: one run per exact session id, refused while a
// cancellation of the base session is counted, reclaimed when quiet unless a
// back end holds it, listed most recently active first.
#include "chat/runs/registry/active_runs.hpp"

#include "chat/runs/live_timeline/refresh/registry.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/hang_guard.hpp"
#include "support/scripted_run_back_ends.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace tovalo::chat::runs::registry {
namespace {

using namespace std::chrono_literals;
using platform::async::ManualClock;

class ActiveRuns : public ::testing::Test {
protected:
    // The manual clock moves only when a test advances it. Two readings of chat_run_clock_ms()
    // within a test therefore agree to the millisecond, which the exact comparisons below rely on.
    void SetUp() override { platform::async::Runtime::set_global_clock_for_tests(clock); }
    void TearDown() override {
        // The registry outlives each test, and one test compares the complete list of active runs,
        // so whatever is left is finished here, before the manual clock is taken away.
        for (const auto& run : list_active_chat_runs()) finish_chat_run(run.app_session_id, run.run_id);
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<tovalo::testing::ScriptedRunBackEnds> back_ends =
        std::make_shared<tovalo::testing::ScriptedRunBackEnds>();
    tovalo::testing::InstalledRunBackEnds installed{back_ends};
    const std::string session = "s-" + utils::ids::new_v4_uuid();
};

TEST_F(ActiveRuns, ConcurrentBeginsForOneSessionYieldOneRun) {
    std::vector<std::expected<ChatRunGuard, std::string>> results;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The begin happens outside the lock, so that the eight threads really compete; the
            // mutex only protects the vector. The winning guard lives on in the results. If it
            // were destroyed in its thread, its run would finish and a slower thread could begin a
            // second one.
            auto begun = begin_chat_run_guard(session);
            std::lock_guard lock(mutex);
            results.push_back(std::move(begun));
        });
    }
    for (auto& t : threads) t.join();
    int guards = 0;
    for (const auto& r : results) {
        if (r) {
            ++guards;
            // A run id is \"run-\", 32 lower-case hex digits and the clock's milliseconds. The
            // manual clock has not moved, so the current reading must match the suffix.
            EXPECT_TRUE(std::regex_match(r->run_id(), std::regex("run-[0-9a-f]{32}-" +
                                                                 std::to_string(chat_run_clock_ms()))));
        } else {
            EXPECT_EQ(r.error(), kChatSendInProgress);
        }
    }
    EXPECT_EQ(guards, 1);
}

TEST_F(ActiveRuns, ACountedCancellationOfTheBaseSessionRefusesBegins) {
    const std::vector<std::string> asked = {session, session + "::skills-agent"};
    for (const auto& s : asked) {
        // The intent is registered for the base session in both rounds, yet the suffixed session
        // is refused too. It counts only as long as this object lives, so each round starts
        // without the one before.
        auto intent = register_outbox_run_cancellation_intent(session);
        auto refused = begin_chat_run_guard(s);
        ASSERT_FALSE(refused) << s;
        EXPECT_EQ(refused.error(), kRunCancellationInProgress);
        // A refused begin leaves no entry behind.
        EXPECT_FALSE(active_chat_run_id(s));
    }
    EXPECT_TRUE(begin_chat_run_guard(session + "::skills-agent")) << "the intents went with their guards";
}

TEST_F(ActiveRuns, AQuietRunIsReclaimedAfterItsBoundUnlessABackEndHoldsIt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds quiet;
        bool codex_veto;
        bool claude_veto;
        bool reclaimed;
    };
    // The bound is exclusive: 45000 ms of quiet keeps the run, 45001 ms gives it up. The two veto
    // cases wait twice the bound, so only the back end's hold can explain why the run survives.
    const std::vector<Case> cases = {
        {"exactly the bound", 45000ms, false, false, false},
        {"one millisecond past", 45001ms, false, false, true},
        {"the Codex turn still holds it", 90000ms, true, false, false},
        {"the Claude host is still alive", 90000ms, false, true, false},
    };
    for (const auto& c : cases) {
        const std::string s = "s-" + utils::ids::new_v4_uuid();
        auto guard = begin_chat_run_guard(s);
        ASSERT_TRUE(guard) << c.name;
        const std::string run = guard->run_id();
        {
            std::lock_guard lock(back_ends->mutex);
            if (c.codex_veto) back_ends->codex_vetoes.insert({s, run});
            if (c.claude_veto) back_ends->claude_vetoes.insert({s, run});
        }
        // The abort mark serves as a probe: it must vanish together with a reclaimed run and stay
        // with one that is kept.
        record_aborted_chat_run(run);
        clock->advance(c.quiet);
        platform::log::capture_start();
        // Listing is what triggers the reclaim here; no other call looks for stale runs between
        // the advance and this line. The log is captured around it alone.
        const auto listed = list_active_chat_runs();
        const auto log = platform::log::capture_take();
        const bool present = std::any_of(listed.begin(), listed.end(), [&](const auto& r) { return r.run_id == run; });
        EXPECT_EQ(present, !c.reclaimed) << c.name;
        EXPECT_EQ(is_aborted_run(run), !c.reclaimed) << c.name;
        EXPECT_EQ(log.find("Reclaiming stale chat run '" + run + "' for session '" + s + "'") != std::string::npos,
                  c.reclaimed)
            << c.name << log;
        if (c.reclaimed) {
            EXPECT_TRUE(begin_chat_run_guard(s)) << c.name << ": a new run may begin";
        }
        // Declared after the guard, the lock is destroyed before it. The guard's release, which
        // depends on what the back ends answer, therefore runs with the mutex free.
        std::lock_guard lock(back_ends->mutex);
        back_ends->codex_vetoes.clear();
        back_ends->claude_vetoes.clear();
    }
}

TEST_F(ActiveRuns, TheStaleCheckSaturatesAndCountsFromTheLaterAssistantSegment) {
    // Restoring enters a run under a given id without a guard, so nothing ends it at the end of a
    // scope.
    ASSERT_TRUE(restore_chat_run(session, "run-a"));
    const auto start = chat_run_clock_ms();
    // Quiet time now counts from start + 10000. At start + 55000 that is exactly 45000 ms and the
    // run stays; one millisecond later it is reclaimed. Counted from the start it would have been
    // stale in both checks.
    mark_chat_run_assistant_segment(session, "run-a", start + 10000);
    EXPECT_FALSE(reclaim_stale_chat_run_if_needed(session, start + 55000));
    // Subtracting the start from the smallest 64-bit value would overflow, which is undefined for
    // signed integers. The difference has to saturate, and the run then counts as not stale.
    EXPECT_FALSE(reclaim_stale_chat_run_if_needed(session, std::numeric_limits<std::int64_t>::min()));
    EXPECT_TRUE(reclaim_stale_chat_run_if_needed(session, start + 55001));
}

TEST_F(ActiveRuns, ReleasingAGuardFinishesTheRunUnlessACodexTurnKeepsIt) {
    // The round without a keep comes first because it frees the session for the second begin. The
    // reverse order would leave the kept run in the way.
    for (const bool kept : {false, true}) {
        std::string run;
        {
            auto guard = begin_chat_run_guard(session);
            ASSERT_TRUE(guard);
            run = guard->run_id();
            if (kept) {
                std::lock_guard lock(back_ends->mutex);
                back_ends->codex_keeps.insert({session, run});
            }
            record_aborted_chat_run(run);
        }
        // Releasing the guard drops the abort mark in both rounds, even where the run itself stays
        // active.
        EXPECT_FALSE(is_aborted_run(run)) << kept;
        EXPECT_EQ(active_chat_run_id(session) == run, kept) << kept;
        const auto cleared = back_ends->cleared_runs();
        // The back ends are told to clear a run exactly once when it finishes, and not at all
        // while the Codex turn keeps it.
        EXPECT_EQ(std::count(cleared.begin(), cleared.end(), std::pair{session, run}), kept ? 0 : 1) << kept;
        std::lock_guard lock(back_ends->mutex);
        back_ends->codex_keeps.clear();
    }
    // A kept run has no guard any more, so it takes an explicit finish to free the session.
    finish_chat_run(session, *active_chat_run_id(session));
    EXPECT_FALSE(active_chat_run_id(session));
}

TEST_F(ActiveRuns, RecordsAreWrittenOnlyForTheSessionsOwnRun) {
    auto guard = begin_chat_run_guard(session);
    ASSERT_TRUE(guard);
    const auto run = guard->run_id();
    record_chat_run_primary_operation(session, run, "op-1");
    record_chat_run_primary_operation(session, run, "op-2");
    record_chat_run_joined_session_message(session, run, "m-1");
    record_chat_run_joined_session_message(session, run, "m-2");
    record_chat_run_access(session, "run-other", {"/p", "read-only"});
    // The two records differ on repetition: the first primary operation stays, whereas the latest
    // joined message replaces the one before. The access written under another run's id is
    // dropped.
    EXPECT_EQ(active_chat_run_primary_operation_id(session), "op-1");
    EXPECT_EQ(active_chat_run_joined_session_message_id(session), "m-2");
    EXPECT_FALSE(active_chat_run_access(session, run));
    record_chat_run_access(session, run, {"/p", "full-access"});
    EXPECT_EQ(active_chat_run_access(session, run), (ChatRunAccess{"/p", "full-access"}));

    EXPECT_FALSE(begin_chat_run_finalization(session, "run-other"));
    EXPECT_TRUE(begin_chat_run_finalization(session, run));
    // Beginning and marking set the same state, so the second call reports false. Cancelling
    // resets it.
    EXPECT_FALSE(mark_chat_run_finalizing(session, run)) << "already finalizing";
    EXPECT_TRUE(chat_run_is_finalizing(session, run));
    cancel_chat_run_finalization(session, run);
    EXPECT_FALSE(chat_run_is_finalizing(session, run));

    touch_chat_run(session, run, chat_run_clock_ms() + 500);
    touch_chat_run(session, run, chat_run_clock_ms() + 100);  // never lowered
    EXPECT_EQ(snapshot_active_chat_run(session)->updated_at, chat_run_clock_ms() + 500);
    // An active session refuses to restore a different run, but accepts its own run again.
    EXPECT_FALSE(restore_chat_run(session, "run-other"));
    EXPECT_TRUE(restore_chat_run(session, run));
}

TEST_F(ActiveRuns, ListsTheMostRecentlyActiveFirstThenBySessionId) {
    const std::string prefix = "s-" + utils::ids::new_v4_uuid();
    const auto now = chat_run_clock_ms();
    // Runs a and c tie at 9 and are ordered by session id, which differs only in the final letter;
    // b at 5 comes last. They are entered as b, c, a, so the order of entry cannot pass for the
    // expected result.
    const std::vector<std::pair<std::string, std::int64_t>> runs = {{"b", 5}, {"c", 9}, {"a", 9}};
    for (const auto& [name, at] : runs) {
        ASSERT_TRUE(restore_chat_run(prefix + name, "run-" + name));
        touch_chat_run(prefix + name, "run-" + name, now + at);
    }
    std::vector<std::string> order;
    for (const auto& run : list_active_chat_runs()) order.push_back(run.run_id);
    EXPECT_EQ(order, (std::vector<std::string>{"run-a", "run-c", "run-b"}));
}

TEST_F(ActiveRuns, StoppingALiveRefreshAbortsThatKeysTaskOnly) {
    using live_timeline::refresh::ActiveRunLiveRefresher;
    using live_timeline::refresh::LiveRefreshKey;
    auto rt = std::make_unique<platform::async::Runtime>();
    // A semaphore without permits never lets the task go on, so it can end only by being aborted.
    // The semaphore is passed as a parameter because the coroutine keeps its own copy of that,
    // independent of the lambda.
    auto forever = [](std::shared_ptr<platform::async::Semaphore> never) -> platform::async::Task<void> {
        auto permit = co_await never->acquire();
    };
    auto never = std::make_shared<platform::async::Semaphore>(0);
    const auto own = LiveRefreshKey::make(session, "run-1", false);
    const auto watched = LiveRefreshKey::make(session, "run-1", true);
    std::vector<platform::async::TaskHandle<>> tasks;
    for (const auto& key : {own, watched}) {
        ActiveRunLiveRefresher refresher;
        refresher.task = platform::async::spawn_with_handle(*rt, forever(never));
        refresher.instance_token = live_timeline::refresh::next_live_refresh_instance_token();
        // The handle is copied out before the refresher is moved into the registry, so the test
        // can still join the task after its entry is gone.
        tasks.push_back(refresher.task);
        live_timeline::refresh::register_active_run_live_refresher(key, std::move(refresher));
    }
    const auto first_token = *live_timeline::refresh::active_run_live_refresh_token(own);
    live_timeline::refresh::stop_active_run_live_refresh(session, "run-2", false);  // no entry: nothing
    live_timeline::refresh::stop_active_run_live_refresh(session, "run-1", false);
    EXPECT_FALSE(live_timeline::refresh::active_run_live_refresh_token(own));
    EXPECT_TRUE(live_timeline::refresh::active_run_live_refresh_token(watched));
    // The outer value tells whether the join returned within the hang guard, the inner one whether
    // the task ended normally.
    auto ended = platform::async::block_on(*rt, tasks[0].join(), tovalo::testing::kHangGuard);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended) << "an aborted task reports its abnormal end";
    EXPECT_FALSE(tasks[1].is_finished());
    // Tokens keep growing and are not reused after a stop, so a token held by an old task cannot
    // match a newer entry.
    EXPECT_GT(live_timeline::refresh::next_live_refresh_instance_token(), first_token);
    // The same session and run with the watched flag set is a key of its own, and only this call
    // ends the second task.
    live_timeline::refresh::stop_active_run_live_refresh(session, "run-1", true);
    EXPECT_TRUE(platform::async::block_on(*rt, tasks[1].join(), tovalo::testing::kHangGuard));
}

} // namespace
} // namespace tovalo::chat::runs::registry
