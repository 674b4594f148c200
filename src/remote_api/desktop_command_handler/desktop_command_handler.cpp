#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"

#include "platform/async/cancellation.hpp"
#include "platform/log/log.hpp"
#include "remote_api/router/router.hpp"
#include "utils/serialization/json_case.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

namespace tovalo::remote_api::desktop_command_handler {

namespace {

constexpr std::string_view kTarget = "app::remote_api::desktop_command_handler";

} // namespace

platform::async::Task<RpcResponse> dispatch_remote_command(RpcRequest request,
                                                           std::shared_ptr<platform::shell::AppHandle> app,
                                                           const UserContext& user) {
    LOG_DEBUG(kTarget, "Dispatching remote command: method={}, correlation_id={}", request.method,
              request.correlation_id);
    if (auto path = utils::serialization::find_snake_case_key_from_path(request.params)) {
        co_return RpcResponse::failure(request.correlation_id,
                                       RpcError::invalid_params(fmt::format("snake_case key not allowed: {}", error::cap_input(*path))));
    }
    std::string correlation_id = request.correlation_id;
    std::optional<RpcResponse> response;
    // An exception escaping the router would end the relay request's task
    // unanswered (a spawned task only logs it); answer it instead. Mutations
    // never get here: their task catches on its own. A cancellation (the
    // caller's time limit or abort) is no failure of the command and goes on
    // to the caller, which answers it as such.
    try {
        response = co_await router::dispatch(std::move(request), std::move(app), user);
    } catch (const std::exception& e) {
        if (platform::async::is_cancellation(e)) throw;
        LOG_ERROR(kTarget, "Remote command failed: correlation_id={}, error={}", correlation_id, e.what());
    } catch (...) {
        LOG_ERROR(kTarget, "Remote command failed: correlation_id={}, error={}", correlation_id, "unknown exception");
    }
    if (!response) {
        response = RpcResponse::failure(correlation_id,
                                        RpcError{-32603, std::string(kRequestFailedMessage), std::nullopt});
    }
    LOG_DEBUG(kTarget, "Command dispatched successfully: correlation_id={}", response->correlation_id);
    co_return std::move(*response);
}

} // namespace tovalo::remote_api::desktop_command_handler
