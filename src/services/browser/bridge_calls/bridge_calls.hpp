// What desktop features other than the agent tool ask of the browser bridge:
// its status and one command to the user's Chrome extension with a bounded
// wait. By default the bridge's own lifecycle answers; tests install scripted
// implementations.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tovalo::services::browser::bridge_calls {

class BrowserBridgeCalls {
public:
    virtual ~BrowserBridgeCalls() = default;
    // The bridge status object; "lastClientSeenAt" holds the milliseconds
    // since the Unix epoch of the extension's last contact, or null.
    virtual platform::async::Task<Result<nlohmann::json>> status() = 0;
    // Queues `action` for the extension and waits at most `wait` for its
    // answer's result value.
    virtual platform::async::Task<Result<nlohmann::json>> call(std::string action, nlohmann::json arguments,
                                                              std::chrono::milliseconds wait) = 0;
};

// Installs the implementation the calls below go to; null restores the bridge's own.
void install_browser_bridge_calls(std::shared_ptr<BrowserBridgeCalls> calls);

platform::async::Task<Result<nlohmann::json>> browser_bridge_status();
platform::async::Task<Result<nlohmann::json>> call_user_browser_with_timeout(std::string action,
                                                                            nlohmann::json arguments,
                                                                            std::chrono::milliseconds wait);

// The wait for a command's result: "timeoutMs" (30 000 when absent or not a
// number) clamped to 1 000..120 000 ms, plus 25 s for the extension's round trip.
std::chrono::milliseconds browser_command_timeout(const nlohmann::json& arguments);

} // namespace tovalo::services::browser::bridge_calls
