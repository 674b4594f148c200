// Takes an approval resolution to the running app-servers until one holds
// the request.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"

namespace tovalo::agents::codex::app_server::registry {

// Tries the leased app-servers most recently used first; the first success
// ends it and releases the untried leases; when all fail, the last failure.
platform::async::Task<Result<void>> resolve_pending_approval_with_codex_app_server(
    std::shared_ptr<CodexAppServerRegistry> registry, CodexAppServerApprovalResolution resolution);

} // namespace tovalo::agents::codex::app_server::registry
