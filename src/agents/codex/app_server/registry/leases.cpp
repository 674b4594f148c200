#include "agents/codex/app_server/registry/leases.hpp"

#include "platform/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::registry {

CodexAppServerLease::~CodexAppServerLease() = default;
CodexAppServerRegistry::~CodexAppServerRegistry() = default;

namespace {

class UnavailableRegistry final : public CodexAppServerRegistry {
public:
    platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::not_implemented("The Codex app-server is not available yet."));
    }
};

} // namespace

std::shared_ptr<CodexAppServerRegistry> codex_app_server_registry(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<CodexAppServerRegistry>()) return registered;
    static const auto placeholder = std::make_shared<UnavailableRegistry>();
    return placeholder;
}

platform::async::Task<Result<nlohmann::json>> read_account_rate_limits_with_codex_app_server(
    std::shared_ptr<platform::shell::AppHandle> app, CodexClientOperation operation) {
    auto registry = codex_app_server_registry(*app);
    auto leased = co_await registry->lease_global_codex_app_server();
    if (!leased) co_return Err(std::move(leased).error());
    // The lease lives in this frame until the operation has ended.
    LeasedCodexAppServer held = std::move(*leased);
    auto result = co_await operation(*held.client);
    co_return result;
}

} // namespace tovalo::agents::codex::app_server::registry
