// The seam to the four namespace dispatchers ("session", "run", "files",
// "system"). Each namespace's issue registers its dispatcher here through
// AppHandle::manage; until then a slot left empty answers like a dispatcher
// that serves no method: -32601 "Method not found: {method}".
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/types.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers {

// The method's result, or an error built with RpcError's constructors.
using DispatchResult = std::expected<nlohmann::json, RpcError>;

// Compares the full method name itself; answers an unknown name with method_not_found.
using RequestDispatch =
    std::function<platform::async::Task<DispatchResult>(RpcRequest, std::shared_ptr<platform::shell::AppHandle>)>;
// The files dispatcher also takes the scope key of the request's durable claim
// (mutations only), which the attachment finish needs to finish its own claim.
using FilesDispatch = std::function<platform::async::Task<DispatchResult>(
    RpcRequest, std::shared_ptr<platform::shell::AppHandle>, std::optional<std::string> durable_mutation_ownership)>;

struct NamespaceDispatchers {
    RequestDispatch session;
    RequestDispatch run;
    FilesDispatch files;
    RequestDispatch system;
};

// Placeholder answer of a namespace whose dispatcher is not registered yet.
platform::async::Task<DispatchResult> dispatcher_not_available(RpcRequest request);

} // namespace tovalo::remote_api::handlers
