/*
 * Turns a response into the JSON text to be stored and holds that text to a fixed byte limit. A
 * response that fits keeps the state its caller gave; an oversized one is swapped for the
 * ambiguous response and flagged as replaced.
 */
#include "remote_api/idempotency_store/terminal_outcome.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

namespace tovalo::remote_api::idempotency_store::terminal_outcome {

RpcResponse ambiguous_response() {
    return RpcResponse::failure({}, RpcError::conflict("The prior mutation outcome is ambiguous; it will not be executed again"));
}

Result<std::string> encode_bounded_response(const RpcResponse& response) {
    std::string text = to_json_text(response);
    if (text.size() > kMaxStoredResponseBytes) {
        return Err(AppError::sql_error(
            fmt::format("durable RPC response exceeds the {}-byte limit", kMaxStoredResponseBytes)));
    }
    return text;
}

Result<BoundedTerminalOutcome> bounded_terminal_outcome(const RpcResponse& response, std::string_view state) {
    std::string text = to_json_text(response);
    // The limit is inclusive: a text of 262144 bytes is kept, one of 262145 is replaced.
    if (text.size() <= kMaxStoredResponseBytes) return BoundedTerminalOutcome{std::string(state), std::move(text), false};
    LOG_WARN("app::remote_api::idempotency_store::terminal_outcome",
             "Durable RPC response exceeded the {}-byte limit; storing an ambiguous terminal outcome",
             kMaxStoredResponseBytes);
    // The given state goes with the text it described, so state and JSON agree.
    return BoundedTerminalOutcome{"ambiguous", TRY(encode_bounded_response(ambiguous_response())), true};
}

} // namespace tovalo::remote_api::idempotency_store::terminal_outcome
