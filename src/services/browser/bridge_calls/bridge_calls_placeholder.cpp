// Stands in for the running browser bridge until it is wired in: no extension
// has ever been seen, so callers take their own way; a command fails with the
// bridge's "not available yet" error.
#include "services/browser/bridge_calls/bridge_calls.hpp"

#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::browser::bridge_calls {

namespace {

class BridgeCallsPlaceholder final : public BrowserBridgeCalls {
public:
    platform::async::Task<Result<nlohmann::json>> status() override {
        co_return nlohmann::json{{"enabled", false}, {"running", false}, {"lastClientSeenAt", nullptr}};
    }
    platform::async::Task<Result<nlohmann::json>> call(std::string, nlohmann::json,
                                                      std::chrono::milliseconds) override {
        co_return Err(AppError::not_implemented("Browser bridge is not available yet."));
    }
};

} // namespace

std::shared_ptr<BrowserBridgeCalls> make_bridge_calls_placeholder() {
    return std::make_shared<BridgeCallsPlaceholder>();
}

} // namespace tovalo::services::browser::bridge_calls
