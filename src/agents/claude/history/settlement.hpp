// Settling the live rows of Claude runs against the saved transcript: the end
// of a run (`settle_run`, `settle_ended_run` target by target), the move of
// saved rows out of an overlay that grew large during a turn (`OverlayLimits`,
// `settle_saved_rows`), and the record of runs that need no repair any more
// (`REPAIRED_RUNS`). The rows are removed by the live timeline's own
// reconciles; this decides which rows the saved transcript confirms.
#pragma once

#include "agents/claude/history/saved_history.hpp"
#include "chat/runs/live_timeline/overlay/recording/settlement.hpp"
#include "platform/async/task_handle.hpp"

#include <chrono>
#include <map>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::agents::claude::history::settlement {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot;
using chat::runs::live_timeline::overlay::recording::settlement::CanonicalRowKeys;

inline constexpr std::string_view kSettlementTarget = "app::agents::claude::history::settlement";
inline constexpr std::uint64_t kOverlayRowThreshold = 64;
inline constexpr unsigned kSettleAttempts = 3;

struct SettleOptions {
    // The whole settlement at the end of a run: history, pages and reconciles.
    platform::async::Duration limit = std::chrono::seconds(45);
    ClaudeHostOptions host;
};

// The app session id, one NUL, the run id.
std::string repair_key(std::string_view app_session_id, std::string_view run_id);

// Runs settled at their end or handed to a repair during this process.
class RepairedRuns {
public:
    // True when the key was not there before.
    bool insert(std::string key);
    bool contains(const std::string& key) const;
#ifdef TOVALO_TEST_SEAMS
    // What a restart of the program does to the set.
    void reset_for_tests();
#endif

private:
    mutable std::mutex mutex_;
    KeySet keys_;
};
inline RepairedRuns REPAIRED_RUNS;

// The step the run's finisher awaits once a run has ended; logs every outcome.
platform::async::Task<void> settle_run(AppPtr app, std::string app_session_id, std::string run_id,
                                       SettleOptions options = {});

// Every overlay target holding rows of the run, one after the other, over one
// saved history; the cleanup mark goes when nothing stayed unresolved.
// `pending`: a repair of a run that ended earlier. `keeper`, when given,
// receives the transcript host so that an abandoned settlement can stop it.
platform::async::Task<Result<void>> settle_ended_run(AppPtr app, std::shared_ptr<platform::sql::Pool> pool,
                                                     std::string app_session_id, std::string run_id, bool pending,
                                                     ClaudeHostOptions options = {},
                                                     std::shared_ptr<HostKeeper> keeper = nullptr);

// The settlement of one overlay target for an ended run.
struct EndedRun {
    AppPtr app;
    std::shared_ptr<platform::sql::Pool> pool;
    std::string app_session_id;
    std::string native_session_id;
    std::string run_id;
    bool pending = false;
    std::string target;
    LiveTimelineOverlaySnapshot snapshot;
    KeySet known;
    CanonicalRowKeys settled;
    unsigned attempt = 1;

    // The run's rows the reconcile had to keep, or the target's error; at most
    // three reconciles, the snapshot read again after each CONFLICT.
    platform::async::Task<Result<std::uint64_t>> settle_timeline(Pages& pages);
};

// Moves the target's live rows that the saved transcript holds, of any run,
// out of its overlay. One attempt; logs nothing.
platform::async::Task<Result<void>> settle_saved_rows(std::string app_session_id, std::string target, AppPtr app,
                                                      ClaudeHostOptions options = {});

struct TimelineLimit {
    std::uint64_t next_threshold = kOverlayRowThreshold;
    platform::async::TaskHandle<> task;
};

// Fed by a running turn after each overlay write; starts at most one
// background move of saved rows per target at a time.
class OverlayLimits {
public:
    explicit OverlayLimits(ClaudeHostOptions options = {}) : options_(options) {}

    void observe(const AppPtr& app, std::string_view app_session_id, std::string_view target, std::uint64_t count);

    std::map<std::string, TimelineLimit, std::less<>> limits;

private:
    ClaudeHostOptions options_;
};

#ifdef TOVALO_TEST_SEAMS
// While alive, the next `conflicts` reconciles of ended-run targets answer
// CONFLICT without touching the overlay; every reconcile attempt is counted.
class ScopedSettledRunConflictsForTests {
public:
    explicit ScopedSettledRunConflictsForTests(unsigned conflicts);
    ~ScopedSettledRunConflictsForTests();
    ScopedSettledRunConflictsForTests(const ScopedSettledRunConflictsForTests&) = delete;
    ScopedSettledRunConflictsForTests& operator=(const ScopedSettledRunConflictsForTests&) = delete;
    unsigned attempts() const;
};
#endif

} // namespace tovalo::agents::claude::history::settlement
