// Routing of one remote call: permission, mutation policy, the two idempotency
// layers for the 27 mutating methods, and namespace dispatch. Never fails:
// every failure is an error response with the request's correlation id.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/router/idempotency/idempotency.hpp"
#include "remote_api/router/request_policy.hpp"
#include "remote_api/types.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::remote_api::idempotency_store {
class DurableLedger;
}

namespace tovalo::remote_api::router {

platform::async::Task<RpcResponse> dispatch(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app,
                                            const UserContext& user);

// Namespace routing; `durable_mutation_ownership` is the scope key of a
// mutation's durable claim and reaches only the files dispatcher.
platform::async::Task<RpcResponse> dispatch_to_handler(std::shared_ptr<platform::shell::AppHandle> app,
                                                       RpcRequest request,
                                                       std::optional<std::string> durable_mutation_ownership);

// Claim, run, persist. Never fails; a throwing mutation is stored as ambiguous.
platform::async::Task<RpcResponse> execute_with_durable_claim(
    std::shared_ptr<platform::sql::Pool> pool, std::shared_ptr<idempotency_store::DurableLedger> ledger,
    std::string scope_key, std::string fingerprint, std::string correlation_id, request_policy::MethodFlags flags,
    idempotency::MutationWork mutation);

// The registry and ledger of `app`, registered with the runtime's clock on first use.
std::shared_ptr<idempotency::registry::IdempotencyRegistry> idempotency_registry(platform::shell::AppHandle& app);
std::shared_ptr<idempotency_store::DurableLedger> durable_ledger(platform::shell::AppHandle& app);

} // namespace tovalo::remote_api::router
