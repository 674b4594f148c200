#include "runtime/program_leaving.hpp"

#include <atomic>

namespace tovalo::runtime {

namespace {
std::atomic<bool> g_leaving{false};
}

void mark_program_leaving() { g_leaving.store(true); }

bool program_leaving() { return g_leaving.load(); }

#ifdef TOVALO_TEST_SEAMS
void reset_program_leaving_for_tests() { g_leaving.store(false); }
#endif

} // namespace tovalo::runtime
