// Identical remote mutations run once within the process: the first request of
// a scope key becomes the owner and runs the work in a task of its own (so a
// caller that stops waiting does not stop the mutation); identical requests
// meanwhile wait for its response, later ones get a replay, and the same key
// with other params is refused.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/router/idempotency/registry.hpp"
#include "remote_api/types.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::remote_api::router::idempotency {

// The user, device, method and trimmed key, each written as its byte length,
// a colon and its bytes, the four joined by line feeds:
// "6:user-1\n8:device-1\n14:session.create\n2:k1". The lengths make the parts
// unambiguous whatever bytes they hold (joined bare, a user holding line feeds
// could take another's scope).
std::string scope_key(const UserContext& user, std::string_view method, std::string_view idempotency_key);

struct ScopeKeyParts {
    std::string user_id;
    std::string device_id;
    std::string method;
    std::string idempotency_key;
    bool operator==(const ScopeKeyParts&) const = default;
};
// A stored key read back by the same rule; nothing for a text it did not write.
std::optional<ScopeKeyParts> read_scope_key(std::string_view key);

// SHA-256 of the compact JSON of the params (keys in ascending byte order), 64 hex digits.
std::string request_payload_fingerprint(const nlohmann::json& params);

RpcResponse response_with_correlation(RpcResponse response, std::string_view correlation_id);
// -32006 with {"retryable": true}; logs the message at warn level.
RpcResponse idempotency_capacity_error(std::string_view correlation_id, std::string_view message);
// -32003 "Idempotency key was already used with different request parameters".
RpcResponse idempotency_payload_conflict(std::string_view correlation_id);

// The work of an owner, not yet started; it yields the response to record.
using MutationWork = std::function<platform::async::Task<RpcResponse>()>;

// Never fails. The owner's work runs in a task of its own on `runtime`.
platform::async::Task<RpcResponse> dispatch_idempotently(std::shared_ptr<registry::IdempotencyRegistry> registry,
                                                         platform::async::Runtime& runtime, std::string scope_key,
                                                         std::string fingerprint, std::string correlation_id,
                                                         MutationWork work);

} // namespace tovalo::remote_api::router::idempotency
