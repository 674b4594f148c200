#include "services/browser/bridge_calls/bridge_calls.hpp"

#include "platform/async/runtime.hpp"
#include "services/browser/lifecycle/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tovalo::services::browser::bridge_calls {

namespace {

class RunningBridgeCalls final : public BrowserBridgeCalls {
public:
    platform::async::Task<Result<nlohmann::json>> status() override {
        auto status = co_await lifecycle::browser_bridge_status();
        co_return status;
    }
    platform::async::Task<Result<nlohmann::json>> call(std::string action, nlohmann::json arguments,
                                                      std::chrono::milliseconds wait) override {
        auto answer = co_await lifecycle::call_user_browser_with_timeout(std::move(action), std::move(arguments), wait);
        co_return answer;
    }
};

std::shared_ptr<BrowserBridgeCalls> running_bridge_calls() { return std::make_shared<RunningBridgeCalls>(); }

std::mutex g_lock;
std::shared_ptr<BrowserBridgeCalls> g_calls;

std::shared_ptr<BrowserBridgeCalls> current() {
    std::lock_guard lock(g_lock);
    if (!g_calls) g_calls = running_bridge_calls();
    return g_calls;
}

} // namespace

void install_browser_bridge_calls(std::shared_ptr<BrowserBridgeCalls> calls) {
    std::lock_guard lock(g_lock);
    g_calls = calls ? std::move(calls) : running_bridge_calls();
}

platform::async::Task<Result<nlohmann::json>> browser_bridge_status() {
    auto calls = current();
    auto status = co_await calls->status();
    co_return status;
}

platform::async::Task<Result<nlohmann::json>> call_user_browser_with_timeout(std::string action,
                                                                            nlohmann::json arguments,
                                                                            std::chrono::milliseconds wait) {
    auto calls = current();
    auto answer = co_await calls->call(std::move(action), std::move(arguments), wait);
    co_return answer;
}

std::chrono::milliseconds browser_command_timeout(const nlohmann::json& arguments) {
    double requested = 30'000;
    if (arguments.is_object()) {
        if (auto it = arguments.find("timeoutMs"); it != arguments.end() && it->is_number()) {
            requested = it->get<double>();
        }
    }
    if (std::isnan(requested)) requested = 30'000;
    const double clamped = std::clamp(requested, 1'000.0, 120'000.0);
    return std::chrono::milliseconds(static_cast<long long>(clamped)) + std::chrono::seconds(25);
}

} // namespace tovalo::services::browser::bridge_calls
