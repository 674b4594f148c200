/*
 * Builds the remote API's errors and carries them to and from JSON. Errors arise in three ways:
 * from constructors that fix a code for a known refusal, from an application error whose kind is
 * looked up in a table of codes, and from the reader, which takes one back from its wire form.
 * Writer and reader both treat code and message as required and data as optional, so a change to
 * one has to be matched in the other.
 */
#include "remote_api/error.hpp"

#include "platform/json/json.hpp"
#include "utils/content/errors.hpp"

#include <fmt/format.h>

#include <array>

namespace tovalo::remote_api {

namespace {

using json = nlohmann::json;

json retryable_data() { return json{{"retryable", true}}; }

} // namespace

RpcError RpcError::invalid_params(std::string message) { return {-32602, std::move(message), std::nullopt}; }

RpcError RpcError::method_not_found(std::string_view text) {
    return {-32601, fmt::format("Method not found: {}", error::cap_input(text)), std::nullopt};
}

RpcError RpcError::conflict(std::string message) { return {-32003, std::move(message), std::nullopt}; }

RpcError RpcError::retryable_database_error(std::string message) {
    return {-32005, std::move(message), retryable_data()};
}

RpcError RpcError::retryable_external_service_error(std::string message) {
    return {-32006, std::move(message), retryable_data()};
}

RpcError RpcError::with_data(std::int32_t code, std::string message, json data) {
    return {code, std::move(message), std::move(data)};
}

// Shares -32006 with the retryable external service error, so `errorCode` in the data is what
// tells the two apart.
RpcError RpcError::timeline_snapshot_too_large() {
    return {-32006, "Timeline snapshot is too large",
            json{{"errorCode", "TIMELINE_SNAPSHOT_TOO_LARGE"}, {"retryable", true}, {"recoveryAction", "loadLatest"}}};
}

// The kind picks the code, the display text becomes the message, and the user-facing sentence
// travels apart in the data. That data has no `retryable` key, even when the code is -32005 or
// -32006.
RpcError RpcError::from_app_error(AppError error) {
    std::string user_message = utils::content::format_user_error(error);
    return {rpc_code_for(error.kind()), error.to_string(), json{{"userMessage", std::move(user_message)}}};
}

std::string RpcError::debug_string() const {
    return fmt::format("RpcError {{ code: {}, message: {}, data: {} }}", code, error::debug_quote(message),
                       data ? platform::json::dump(*data) : std::string("None"));
}

std::int32_t rpc_code_for(ErrorKind kind) {
    // Positions 2 to 64 of the declaration order; the first two and the last two are internal errors.
    static constexpr std::array<std::int32_t, 63> kCodes = {
        -32005, // DatabaseError
        -32006, -32006, -32006, // OpenRouter, ServerProxy, Http
        -32603, -32603, -32603, -32603, -32603, -32603, -32603, // Shell, Keyring, Config, NoServerRegion, Job, FileSystem, Git
        -32004, -32004, // Validation, InvalidPath
        -32002, // NotFound
        -32000, // Auth
        -32001, // Security
        -32603, -32603, -32603, -32603, -32603, -32603, // Internal, FileLock, Initialization, Application, Serialization, Updater
        -32005, // Sql
        -32001, // AccessDenied
        -32007, // Billing
        -32004, // InvalidArgument
        -32006, // Network
        -32603, -32603, // Compatibility, DeviceForgotten
        -32006, -32006, // ExternalService, CodexSource
        -32603, -32603, // TurnSteerRejected, ThreadNotFound
        -32004, // InvalidResponse
        -32603, -32603, // Storage, TokenLimitExceeded
        -32007, -32007, -32007, -32007, -32007, -32007, -32007, -32007, -32007, // PaymentFailed .. BillingAddressRequired
        -32003, // BillingConflict
        -32007, -32007, // SpendingLimitExceeded, Invoice
        -32006, // Stripe
        -32007, // Checkout
        -32008, // PaymentRequired
        -32007, // PaymentError
        -32000, // Unauthorized
        -32001, // Forbidden
        -32004, // BadRequest
        -32603, // TooManyRequests
        -32009, // NotImplemented
        -32603, -32603, -32603, -32603, -32603, // LockPoisoned, TaskInitiation, TaskFinalization, VideoAnalysis, Stream
        -32003, // Conflict
    };
    // The table starts at position 2, so position 2 reads its first entry, -32005, and position 64
    // its last, -32003. The range test has to come first, as 0 and 1 would wrap round to a huge
    // index. A kind inserted into the enumeration shifts the ones after it, so the table must
    // change with it.
    const auto position = static_cast<std::size_t>(kind);
    if (position < 2 || position > 64) return -32603;
    return kCodes[position - 2];
}

nlohmann::ordered_json to_json_value(const RpcError& error) {
    nlohmann::ordered_json out;
    out["code"] = error.code;
    out["message"] = error.message;
    // Data that is present but holds JSON null is still written, as "data": null; the reader below
    // takes that as no data.
    if (error.data) out["data"] = nlohmann::ordered_json(*error.data);
    return out;
}

Result<RpcError> read_rpc_error(const json& value) {
    auto reader = TRY(platform::json::ObjectReader::open(value, "struct RpcError"));
    RpcError error;
    const auto code = TRY(reader.i64("code"));
    // Checked before the narrowing cast, which would fold a value outside 32 bits onto another
    // code: 4294934693 would turn into -32603.
    if (code < INT32_MIN || code > INT32_MAX)
        return Err(platform::json::invalid_type(*reader.find("code"), "i32"));
    error.code = static_cast<std::int32_t>(code);
    error.message = TRY(reader.string("message"));
    if (const json* data = reader.find("data"); data && !data->is_null()) error.data = *data;
    return error;
}

} // namespace tovalo::remote_api
