// One request through the remote API's entry, as the relay hands it over: a
// mutation with a fresh idempotency key of its own, under a bounded wait.
#pragma once

#include "platform/async/runtime.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "remote_api/router/request_policy.hpp"
#include "remote_api/types.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tovalo::remote_api::testing {

// The request as the relay hands it over; `calls` numbers the correlation ids and the keys.
inline RpcRequest remote_request(std::string method, nlohmann::json params, int& calls) {
    std::optional<std::string> key;
    if (router::request_policy::is_mutating_method(method)) key = "key-" + std::to_string(++calls);
    return RpcRequest{std::move(method), "c-" + std::to_string(++calls), std::move(key), std::move(params)};
}

inline RpcResponse call_remote(std::shared_ptr<platform::shell::AppHandle> app, const UserContext& user,
                               std::string method, nlohmann::json params, int& calls) {
    auto done = platform::async::block_on(
        platform::async::Runtime::global(),
        desktop_command_handler::dispatch_remote_command(remote_request(std::move(method), std::move(params), calls),
                                                         std::move(app), user),
        std::chrono::seconds(60));
    if (!done) throw std::runtime_error("the remote call did not end");
    return std::move(*done);
}

} // namespace tovalo::remote_api::testing
