// The repositories whose git run reached its limit. A git that stalls (a FIFO
// its settings include, a file system that stopped answering) stalls again
// on every run until something it reads changes, and each run would hold its
// repository's lane for a whole limit; so a run that reached its limit is
// remembered with the stat data of what Git reads before it looks at any
// file (the Git folder's entries, its settings, the work tree's top ignore
// and attributes files, the user's settings files), and every later job of
// the repository's lane is answered at once with the run's text while that
// stat data stays the same. What stalled may lie where that stat data does
// not look (an ignore file deeper in the work tree, a cold disk that warmed),
// so the record is also a breaker that half-opens: once its wait is over, one
// job runs (the ones asked meanwhile wait their turn behind it); if its runs
// answer, the record is gone, and if one reaches its limit again the record
// stands with a longer wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::async {
class Clock;
}

namespace tovalo::utils::git {

// The wait after a run first reached its limit, before one job may run
// again: as long as a view's run limit, so that a repository whose git never
// answers holds a git child at most half the time at first, and a cold disk
// that warmed up while the first run read it answers again within a minute
// or two.
inline constexpr std::chrono::steady_clock::duration kFirstStallWait = std::chrono::minutes(1);
// Each run let through that reaches its limit doubles the wait, up to this:
// a git that stays stalled costs one child for a limit in every quarter of an
// hour, and a cause mended where the fingerprint does not look is seen within
// that quarter without the user doing anything.
inline constexpr std::chrono::steady_clock::duration kLongestStallWait = std::chrono::minutes(15);

// True when a run of `repository`'s lane reached its limit and nothing since
// told that it need not stall again. Never blocks.
bool stall_recorded(const std::string& repository);

// The clock the kernel stamps a file's changes with, read when a run starts.
timespec stall_clock_now();

// Remembers that a run of `repository`'s lane, begun at `run_started`
// (stall_clock_now()), reached its limit, failing with `text`; nothing when
// what the fingerprint covers changed since the run began. A run of the job
// let through (StallCheck::probe) doubles the wait; any other starts it
// afresh. Blocking: it makes the fingerprint.
void record_stall(const std::string& repository, std::string text, const timespec& run_started);

// What a job of a lane is to do before it runs.
struct StallCheck {
    // The recorded stall's text, which the job is answered with, no git
    // started; none when it is to run.
    std::optional<std::string> text;
    // Nonzero when the job is the one a standing stall lets through once its
    // wait is over: its end is told with end_stall_probe, and until then
    // every other job is answered with the text.
    std::uint64_t probe = 0;
};

// False (and the record gone) once `repository`'s fingerprint changed since
// its stall was recorded, or when none is; true while the stall stands.
// Blocking: it makes the fingerprint.
bool stall_stands(const std::string& repository);

// `repository`'s stall as a job about to run finds it once stall_stands told
// that it stands: none once the record is gone; its text while the wait
// lasts or another job is let through; a probe when the wait is over. Taken
// by the job's own coroutine, never by a step it left behind: a job its
// callers gave up on while its fingerprint was made never holds the probe.
// Never blocks.
StallCheck take_stall_turn(const std::string& repository);

// The job let through as `probe` ended: `ran` when its work came to an end
// (its result, whatever it is, or a failure of its own), not when it was
// cancelled or never began. A job that ran and whose runs recorded no new
// stall ends the record; one that did not run leaves the record standing,
// its wait over, for the next job to run. Nothing once the record changed
// since. Never blocks.
void end_stall_probe(const std::string& repository, std::uint64_t probe, bool ran);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, the stalls' waits are measured on `clock`
// (its monotonic time) instead of the steady clock.
class ScopedStallClockForTests {
public:
    explicit ScopedStallClockForTests(std::shared_ptr<platform::async::Clock> clock);
    ~ScopedStallClockForTests();
    ScopedStallClockForTests(const ScopedStallClockForTests&) = delete;
    ScopedStallClockForTests& operator=(const ScopedStallClockForTests&) = delete;

private:
    std::shared_ptr<platform::async::Clock> previous_;
};
#endif

} // namespace tovalo::utils::git
