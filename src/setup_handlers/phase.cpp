#include "setup_handlers/phase.hpp"

#include <atomic>

namespace tovalo::setup_handlers {

namespace {
std::atomic<std::uint8_t> g_phase{0};
}

ShutdownPhase shutdown_phase() { return static_cast<ShutdownPhase>(g_phase.load()); }

bool compare_and_swap_shutdown_phase(ShutdownPhase from, ShutdownPhase to) {
    auto expected = static_cast<std::uint8_t>(from);
    return g_phase.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
}

void store_shutdown_phase(ShutdownPhase phase) { g_phase.store(static_cast<std::uint8_t>(phase)); }

#ifdef TOVALO_TEST_SEAMS
void reset_shutdown_phase_for_tests() { g_phase.store(0); }
#endif

} // namespace tovalo::setup_handlers
