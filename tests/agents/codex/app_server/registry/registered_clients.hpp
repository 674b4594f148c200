// The clients a registry holds now, read under its map lock: the tests that
// start real app-servers through a registry end them all at their close.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "platform/async/runtime.hpp"

#include <memory>
#include <vector>

namespace tovalo::agents::codex::app_server::testing_support {

inline platform::async::Task<std::vector<std::shared_ptr<CodexAppServerClient>>> registered_clients(
    std::shared_ptr<registry::CodexAppServerRegistry> registry) {
    std::vector<std::shared_ptr<CodexAppServerClient>> out;
    auto guard = co_await registry->servers().lock.lock();
    for (auto& [pair, entry] : registry->servers().entries) out.push_back(entry.client);
    co_return out;
}

} // namespace tovalo::agents::codex::app_server::testing_support
