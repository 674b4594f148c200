// The bounded form in which a finished mutation's response is stored, and the
// ambiguous response that stands in for an outcome that cannot be known.
#pragma once

#include "remote_api/types.hpp"

#include <string>

namespace tovalo::remote_api::idempotency_store::terminal_outcome {

inline constexpr std::size_t kMaxStoredResponseBytes = 262144;

// Empty correlation id, no result, -32003 "The prior mutation outcome is ambiguous; it will not be executed again".
RpcResponse ambiguous_response();

// Compact JSON of the response; an error when it exceeds the byte limit.
Result<std::string> encode_bounded_response(const RpcResponse& response);

struct BoundedTerminalOutcome {
    std::string state;
    std::string response_json;
    bool replaced = false;  // the response was too large and the ambiguous one stands in
};
Result<BoundedTerminalOutcome> bounded_terminal_outcome(const RpcResponse& response, std::string_view state);

} // namespace tovalo::remote_api::idempotency_store::terminal_outcome
