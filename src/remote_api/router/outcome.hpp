// The four classes into which every finished remote response falls; the
// idempotency layers store a finished mutation under its class.
#pragma once

#include "remote_api/types.hpp"

#include <string_view>

namespace tovalo::remote_api::router::outcome {

enum class ResponseOutcome { Completed, Retryable, TerminalError, Ambiguous };

// A "retryable" member that is the boolean true wins over the code.
ResponseOutcome classify_response_outcome(const RpcResponse& response);

// The ledger's state text: "completed", "retryable", "terminal_error", "ambiguous".
std::string_view outcome_state(ResponseOutcome outcome);

} // namespace tovalo::remote_api::router::outcome
