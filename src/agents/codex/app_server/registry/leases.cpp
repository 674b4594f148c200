#include "agents/codex/app_server/registry/leases.hpp"

#include "platform/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

namespace tovalo::agents::codex::app_server::registry {

CodexAppServerLease::~CodexAppServerLease() = default;
CodexAppServerRegistry::~CodexAppServerRegistry() = default;

namespace {

std::atomic<bool> g_shutting_down{false};

class UnavailableRegistry final : public CodexAppServerRegistry {
public:
    platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server() override {
        if (codex_app_servers_shutting_down()) co_return Err(codex_shutting_down_error());
        co_return Err(AppError::not_implemented("The Codex app-server is not available yet."));
    }
};

} // namespace

void mark_codex_app_servers_shutting_down() { g_shutting_down.store(true); }
bool codex_app_servers_shutting_down() { return g_shutting_down.load(); }
void reset_codex_shutdown_mark_for_tests() { g_shutting_down.store(false); }
AppError codex_shutting_down_error() { return AppError::application_error(std::string(kCodexShuttingDownMessage)); }

platform::async::Task<void> CodexAppServerRegistry::shutdown_codex_app_server_for_app_exit() {
    mark_codex_app_servers_shutting_down();
    co_return;
}

platform::async::Task<Result<LeasedCodexAppServer>> CodexAppServerRegistry::lease_codex_app_server_for_runtime(
    auth::owned_runtime::AppOwnedCodexRuntime) {
    if (codex_app_servers_shutting_down()) co_return Err(codex_shutting_down_error());
    co_return Err(AppError::not_implemented("The Codex app-server is not available yet."));
}

Result<void> CodexAppServerRegistry::ensure_accepts_operations() {
    if (codex_app_servers_shutting_down()) return Err(AppError::validation_error(std::string(kCodexShuttingDownMessage)));
    return {};
}

platform::async::Task<std::vector<LiveCodexAppServer>> CodexAppServerRegistry::live_clients_by_recency() {
    co_return std::vector<LiveCodexAppServer>{};
}

platform::async::Task<bool> CodexAppServerRegistry::client_is_current(const LiveCodexAppServer&) { co_return false; }

bool CodexAppServerRegistry::has_active_login_for_profile(std::string_view) { return false; }

std::shared_ptr<platform::async::AsyncMutex> CodexAppServerRegistry::start_lock_for_runtime(
    const CodexRuntimePair& runtime) {
    std::lock_guard guard(start_locks_mutex_);
    auto& slot = start_locks_[runtime];
    if (auto live = slot.lock()) return live;
    auto created = std::make_shared<platform::async::AsyncMutex>();
    slot = created;
    return created;
}

CodexAppServerMap& CodexAppServerRegistry::servers() { return servers_; }

std::uint64_t CodexAppServerRegistry::auth_generation(const CodexRuntimePair&) { return 0; }

Result<std::unique_ptr<CodexAppServerLease>> CodexAppServerRegistry::acquire_lease(const CodexRuntimePair&) {
    return Err(AppError::not_implemented("The Codex app-server is not available yet."));
}

Result<std::unique_ptr<CodexAppServerLease>> CodexAppServerLease::acquire(CodexAppServerRegistry& registry,
                                                                          const CodexRuntimePair& runtime) {
    return registry.acquire_lease(runtime);
}

platform::async::Task<void> shutdown_codex_app_server_for_app_exit(std::shared_ptr<platform::shell::AppHandle> app) {
    auto registry = codex_app_server_registry(*app);
    co_await registry->shutdown_codex_app_server_for_app_exit();
}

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
