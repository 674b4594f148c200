/*
 * Keeps the process-wide shutdown state in separate atomics: the phase, the claim on the last
 * steps and the record of a termination signal. They can be used from several threads without a
 * lock, but no two change as one step, so a caller that depends on both phase and signal must
 * order its own reads and writes.
 */
#include "setup_handlers/phase.hpp"

#include "runtime/program_leaving.hpp"

#include <atomic>

namespace tovalo::setup_handlers {

namespace {
std::atomic<std::uint8_t> g_phase{0};
std::atomic<bool> g_final_shutdown_claimed{false};
std::atomic<bool> g_termination_requested{false};
}

ShutdownPhase shutdown_phase() { return static_cast<ShutdownPhase>(g_phase.load()); }

bool compare_and_swap_shutdown_phase(ShutdownPhase from, ShutdownPhase to) {
    auto expected = static_cast<std::uint8_t>(from);
    // The strong form does not fail spuriously: false means the phase really differed from `from`.
    // The value found lands in `expected` and is dropped.
    return g_phase.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
}

void store_shutdown_phase(ShutdownPhase phase) { g_phase.store(static_cast<std::uint8_t>(phase)); }

// The exchange returns the old value: false for the first caller, who wins, and true for later
// ones.
bool claim_final_shutdown() { return !g_final_shutdown_claimed.exchange(true); }

bool final_shutdown_claimed() { return g_final_shutdown_claimed.load(); }

void mark_termination_requested() {
    g_termination_requested.store(true);
    // The exit is certain from here, though the page's save is still awaited:
    // no service starts any more for a program that is ending.
    tovalo::runtime::mark_program_leaving();
}

bool termination_requested() { return g_termination_requested.load(); }

#ifdef TOVALO_TEST_SEAMS
namespace {
std::atomic<int> g_graceful_shutdown_tasks{0};
}

GracefulShutdownTaskCountForTests::GracefulShutdownTaskCountForTests() { g_graceful_shutdown_tasks.fetch_add(1); }
GracefulShutdownTaskCountForTests::~GracefulShutdownTaskCountForTests() { g_graceful_shutdown_tasks.fetch_sub(1); }
int graceful_shutdown_tasks_running_for_tests() { return g_graceful_shutdown_tasks.load(); }

void reset_shutdown_phase_for_tests() {
    tovalo::runtime::reset_program_leaving_for_tests();
    g_phase.store(0);
    g_final_shutdown_claimed.store(false);
    g_termination_requested.store(false);
}
#endif

} // namespace tovalo::setup_handlers
