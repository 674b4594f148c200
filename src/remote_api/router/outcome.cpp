/*
 * Tests a finished response in order: no error at all, then the error's own retry hint, then its
 * numeric code. The resulting class becomes the state text kept with a claim.
 */
#include "remote_api/router/outcome.hpp"

#include <algorithm>
#include <array>

namespace tovalo::remote_api::router::outcome {

ResponseOutcome classify_response_outcome(const RpcResponse& response) {
    if (!response.error) return ResponseOutcome::Completed;
    const RpcError& error = *response.error;
    // A hint that is missing, false or not a boolean decides nothing. Code -32001 with
    // "retryable": false goes on to the table and ends as TerminalError; with true it is
    // Retryable.
    if (error.data && error.data->is_object()) {
        const auto it = error.data->find("retryable");
        if (it != error.data->end() && it->is_boolean() && it->get<bool>()) return ResponseOutcome::Retryable;
    }
    if (error.code == -32700) return ResponseOutcome::Retryable;
    static constexpr std::array<std::int32_t, 11> kTerminal = {-32000, -32001, -32002, -32003, -32004, -32007,
                                                               -32008, -32009, -32600, -32601, -32602};
    if (std::ranges::find(kTerminal, error.code) != kTerminal.end()) return ResponseOutcome::TerminalError;
    // A code in neither test, such as -32603, ends here.
    return ResponseOutcome::Ambiguous;
}

std::string_view outcome_state(ResponseOutcome outcome) {
    switch (outcome) {
    case ResponseOutcome::Completed: return "completed";
    case ResponseOutcome::Retryable: return "retryable";
    case ResponseOutcome::TerminalError: return "terminal_error";
    case ResponseOutcome::Ambiguous: return "ambiguous";
    }
    return "ambiguous";
}

} // namespace tovalo::remote_api::router::outcome
