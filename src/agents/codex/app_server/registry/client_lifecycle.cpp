#include "agents/codex/app_server/registry/client_lifecycle.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::app_server::registry::client_lifecycle {

platform::async::Task<Result<std::vector<LeasedCodexAppServer>>> lease_app_servers_for_approval_resolution(
    std::shared_ptr<CodexAppServerRegistry> registry) {
    CO_TRY(registry->ensure_accepts_operations());
    auto live = co_await registry->live_clients_by_recency();
    std::vector<LiveCodexAppServer> current;
    for (auto& server : live) {
        const bool is_current = co_await registry->client_is_current(server);
        if (is_current) current.push_back(std::move(server));
    }
    std::vector<LeasedCodexAppServer> leased;
    for (const auto& server : current) {
        if (registry->has_active_login_for_profile(server.runtime.execution_profile_id)) continue;
        // Start lock first, then the map: the order every registry user keeps.
        auto start_lock = registry->start_lock_for_runtime(server.runtime);
        auto start_guard = co_await start_lock->lock();
        auto& servers = registry->servers();
        auto servers_guard = co_await servers.lock.lock();
        auto entry = servers.entries.find(server.runtime);
        if (entry != servers.entries.end() && !entry->second.retiring && entry->second.client == server.client &&
            entry->second.auth_generation == registry->auth_generation(server.runtime)) {
            auto lease = CodexAppServerLease::acquire(*registry, entry->first);
            if (lease) leased.push_back(LeasedCodexAppServer{server.client, std::move(*lease)});
        }
        servers_guard.reset();
        start_guard.reset();
    }
    if (leased.empty()) co_return Err(AppError::validation_error("The permission request is no longer active."));
    co_return leased;
}

platform::async::Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
    std::shared_ptr<CodexAppServerRegistry> registry, auth::owned_runtime::AppOwnedCodexRuntime runtime) {
    auto leased = co_await registry->lease_codex_app_server_for_runtime(std::move(runtime));
    co_return leased;
}

} // namespace tovalo::agents::codex::app_server::registry::client_lifecycle
