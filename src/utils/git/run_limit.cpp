/*
 * Passes the caller's limit through unchanged, unless a test build has put a nonzero tick count in
 * one shared atomic.
 */
#include "utils/git/run_limit.hpp"

#include <atomic>

namespace tovalo::utils::git {

namespace process = platform::process;

#ifdef TOVALO_TEST_SEAMS
namespace {
// Zero: no test bound in force.
std::atomic<process::Duration::rep> g_limit_for_tests{0};
} // namespace

process::Duration exchange_view_run_limit_for_tests(process::Duration limit) {
    return process::Duration(g_limit_for_tests.exchange(limit.count()));
}
#endif

process::Duration view_run_limit(process::Duration normal) {
#ifdef TOVALO_TEST_SEAMS
    // Loaded once, so an exchange to zero between test and return cannot yield a zero limit.
    if (const auto ticks = g_limit_for_tests.load(); ticks != 0) return process::Duration(ticks);
#endif
    return normal;
}

} // namespace tovalo::utils::git
