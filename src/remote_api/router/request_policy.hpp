// Which remote methods mutate desktop state, and the idempotency key they must carry.
#pragma once

#include "remote_api/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::remote_api::router::request_policy {

inline constexpr std::size_t kMaxIdempotencyKeyBytes = 256;

// Exactly the 27 mutating methods, compared byte for byte.
bool is_mutating_method(std::string_view method);

struct MethodFlags {
    // A claim still marked running is taken over instead of answered as running.
    bool reclaim_running_claim = false;
    // A completed outcome deletes the claim instead of storing the response.
    bool release_claim_after_completion = false;
};
MethodFlags method_flags(std::string_view method);

// None for a non-mutating method (whatever the key); the key as sent, untrimmed,
// for a mutating method with a valid key; an invalid-params error otherwise.
std::expected<std::optional<std::string>, RpcError> mutation_idempotency_key(
    std::string_view method, const std::optional<std::string>& key);

} // namespace tovalo::remote_api::router::request_policy
