/*
 * Hands each request to the shared dispatch as one of the "session" namespace, moving request and
 * app along with it.
 */
#include "remote_api/handlers/session/dispatch.hpp"

#include "platform/async/runtime.hpp"
#include "remote_api/handlers/remote_methods.hpp"

namespace tovalo::remote_api::handlers::session {

platform::async::Task<DispatchResult> dispatch(RpcRequest request, AppPtr app) {
    return dispatch_in_namespace("session", std::move(request), std::move(app), std::nullopt);
}

} // namespace tovalo::remote_api::handlers::session
