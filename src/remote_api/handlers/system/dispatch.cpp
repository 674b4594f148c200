/*
 * Hands a request to the shared dispatch_in_namespace under the name "system"; dispatch is no
 * coroutine itself and returns that call's task as it is.
 */
#include "remote_api/handlers/system/dispatch.hpp"

#include "platform/async/runtime.hpp"
#include "remote_api/handlers/remote_methods.hpp"

namespace tovalo::remote_api::handlers::system {

platform::async::Task<DispatchResult> dispatch(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app) {
    return dispatch_in_namespace("system", std::move(request), std::move(app), std::nullopt);
}

} // namespace tovalo::remote_api::handlers::system
