/*
 * Asks once whether the program is leaving, and otherwise awaits the given step to its end before
 * answering true.
 */
#include "app_setup/service_start_gate.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "runtime/program_leaving.hpp"

#include <utility>

namespace tovalo::app_setup {

namespace async = platform::async;

namespace {

constexpr std::string_view kGateLogTarget = "app::app_setup";

} // namespace

// Both parameters are taken by value, so the coroutine frame owns them across the await.
async::Task<bool> start_through_gate(std::string what, ServiceStep start) {
    if (tovalo::runtime::program_leaving()) {
        LOG_INFO(kGateLogTarget, "Not starting {}: the program is leaving", what);
        co_return false;
    }
    co_await start();
    co_return true;
}

} // namespace tovalo::app_setup
