/*
 * Leases the candidate app-servers once, then offers the resolution to one after another, giving
 * back a lease as soon as its server has answered.
 */
#include "agents/codex/app_server/registry/approval_resolution.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "platform/async/runtime.hpp"

#include <optional>

namespace tovalo::agents::codex::app_server::registry {

platform::async::Task<Result<void>> resolve_pending_approval_with_codex_app_server(
    std::shared_ptr<CodexAppServerRegistry> registry, CodexAppServerApprovalResolution resolution) {
    auto leased = co_await client_lifecycle::lease_app_servers_for_approval_resolution(registry);
    if (!leased) co_return Err(std::move(leased).error());
    std::optional<AppError> last_failure;
    for (auto& pair : *leased) {
        auto resolved = co_await pair.client->resolve_approval(resolution);
        pair.lease.reset();
        // Returning drops the leases of the pairs not yet tried.
        if (resolved) co_return Result<void>{};
        last_failure = std::move(resolved).error();
    }
    // The leasing step returns an error instead of an empty list, so the loop has run at least
    // once and last_failure is set.
    co_return Err(std::move(*last_failure));
}

} // namespace tovalo::agents::codex::app_server::registry
