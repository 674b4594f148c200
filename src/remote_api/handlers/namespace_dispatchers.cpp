#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::remote_api::handlers {

platform::async::Task<DispatchResult> dispatcher_not_available(RpcRequest request) {
    co_return std::unexpected(RpcError::method_not_found(request.method));
}

} // namespace tovalo::remote_api::handlers
