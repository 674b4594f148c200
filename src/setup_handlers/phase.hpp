// SHUTDOWN_PHASE: whether an exit or restart is under way. Leaving idle and
// returning to idle are compare-and-swaps, so exactly one exit, restart or
// database reset runs at a time; only the shutdown task moves an in-progress
// phase to its allowed phase.
#pragma once

#include <cstdint>

namespace tovalo::setup_handlers {

enum class ShutdownPhase : std::uint8_t {
    Idle = 0,
    ExitInProgress = 1,
    RestartInProgress = 2,
    ExitAllowed = 3,
    RestartAllowed = 4,
};

ShutdownPhase shutdown_phase();
// True when the phase was `from` and is now `to`.
bool compare_and_swap_shutdown_phase(ShutdownPhase from, ShutdownPhase to);
// Plain store: only for the shutdown task's move to an allowed phase.
void store_shutdown_phase(ShutdownPhase phase);

// The last steps of the program (stopping the runtime services, then the
// exit or restart) run once: the graceful shutdown task takes them once the
// page has saved, a forced exit (a repeated termination signal) takes them at
// once. True for the one caller that took them; the other then leaves them be.
bool claim_final_shutdown();
bool final_shutdown_claimed();

// A termination signal asked the program to end. The system is ending it
// whatever the page answers (a logout follows its SIGTERM with SIGKILL), so a
// shutdown under way then goes on to the exit even when the page's save fails
// or never comes, instead of being cancelled. The record is at once the
// program's leaving (runtime/program_leaving.hpp), without waiting for the save.
void mark_termination_requested();
bool termination_requested();

#ifdef TOVALO_TEST_SEAMS
// For tests only: back to idle, the final shutdown unclaimed, no termination
// asked for and the program not leaving, as at launch.
void reset_shutdown_phase_for_tests();

// Graceful shutdown tasks that have not ended. One whose exit a forced exit
// already took keeps waiting for the page; a test must see it end before it
// resets the phase, or it would take the next test's exit for its own.
class GracefulShutdownTaskCountForTests {
public:
    GracefulShutdownTaskCountForTests();
    ~GracefulShutdownTaskCountForTests();
    GracefulShutdownTaskCountForTests(const GracefulShutdownTaskCountForTests&) = delete;
    GracefulShutdownTaskCountForTests& operator=(const GracefulShutdownTaskCountForTests&) = delete;
};
int graceful_shutdown_tasks_running_for_tests();
#endif

} // namespace tovalo::setup_handlers
