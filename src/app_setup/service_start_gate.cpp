#include "app_setup/service_start_gate.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <atomic>
#include <utility>

namespace tovalo::app_setup {

namespace async = platform::async;

namespace {

constexpr std::string_view kGateLogTarget = "app::app_setup";

std::atomic<bool> g_gate_closed{false};

} // namespace

async::Task<bool> start_through_gate(std::string what, ServiceStep start) {
    if (service_start_gate_closed()) {
        LOG_INFO(kGateLogTarget, "Not starting {}: the program is leaving", what);
        co_return false;
    }
    // A close from here on finds the start under way: the service's own stop
    // for the exit waits for it and stops what it started.
    co_await start();
    co_return true;
}

void close_service_start_gate() { g_gate_closed.store(true); }

bool service_start_gate_closed() { return g_gate_closed.load(); }

#ifdef TOVALO_TEST_SEAMS
void reset_service_start_gate_for_tests() { g_gate_closed.store(false); }
#endif

} // namespace tovalo::app_setup
