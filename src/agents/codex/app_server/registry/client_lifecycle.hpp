// Leases on the current app-servers for work that must reach whichever of
// them holds it, without starting one.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"

#include <vector>

namespace tovalo::agents::codex::app_server::registry::client_lifecycle {

// Every current app-server whose profile is not signing in, leased, most
// recently used first. Fails when the registry is shutting down, or with
// VALIDATION_ERROR "The permission request is no longer active." when none
// could be leased.
platform::async::Task<Result<std::vector<LeasedCodexAppServer>>> lease_app_servers_for_approval_resolution(
    std::shared_ptr<CodexAppServerRegistry> registry);

// The shared client of the runtime's app-server and the lease that keeps it in
// use until dropped; the registry starts the app-server when none runs.
platform::async::Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
    std::shared_ptr<CodexAppServerRegistry> registry, auth::owned_runtime::AppOwnedCodexRuntime runtime);

} // namespace tovalo::agents::codex::app_server::registry::client_lifecycle
