// The single entry of the remote API: the relay request runner calls it once per
// admitted request and sends back the response. Never fails: every outcome, a
// refusal or a throwing handler included, is a response with the request's
// correlation id. Only a cancellation (the caller's time limit or abort) ends
// it without one, so that the caller can tell it from a failure.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/types.hpp"

#include <memory>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::desktop_command_handler {

// The message of -32603 for a request whose handling threw (remote_api/error.hpp).
using remote_api::kRequestFailedMessage;

// `user` must outlive the returned task.
platform::async::Task<RpcResponse> dispatch_remote_command(RpcRequest request,
                                                           std::shared_ptr<platform::shell::AppHandle> app,
                                                           const UserContext& user);

} // namespace tovalo::remote_api::desktop_command_handler
