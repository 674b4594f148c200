// How a failed product-server reply becomes an AppError.
#include "api_clients/server_proxy_slot.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>

namespace tovalo::api_clients {

namespace {

constexpr std::string_view kServerProxyErrorsLogTarget = "app::api_clients::error_handling::server_proxy";

// The fragments must be lower-case, because token_limit_error compares them with lower-cased text.
// The array size must match the number of entries: a spare element would be an empty string, which
// is found in any text, and every error would then be reported as a prompt that is too long.
constexpr std::array<std::string_view, 9> kTokenLimitFragments = {
    "is too long",          "maximum context length",  "prompt is too large",
    "context window exceeded", "token limit exceeded", "too many tokens",
    "context length exceeded", "maximum tokens exceeded", "input too long",
};

// The product server's error body.
struct ServerErrorResponse {
    // The server's own code, separate from the HTTP status. It is shown only when no category
    // matches.
    std::optional<std::uint16_t> code;
    std::string message;
    std::optional<std::string> error_type;
};

constexpr std::string_view kServerErrorResponseName = "struct ServerErrorResponse";

// Reads the error body strictly. Any failure here makes map_server_proxy_error fall back to the
// raw body and the HTTP status, so one malformed field gives up the whole structured answer.
Result<ServerErrorResponse> read_server_error_response(std::string_view body) {
    auto json = TRY(platform::json::parse(body));
    auto reader = TRY(platform::json::ObjectReader::open(json, kServerErrorResponseName));
    ServerErrorResponse response;
    if (const auto* code = reader.find("code"); code && !code->is_null()) {
        // An absent or null code is accepted as none, but a wrong one is an error: -1 and 4.5 are
        // not unsigned integers, and 70000 is above 65535. The range test comes before the cast,
        // which would otherwise wrap 70000 to 4464.
        if (!code->is_number_unsigned() || code->get<std::uint64_t>() > 0xFFFF)
            return Err(AppError::json_error(fmt::format("invalid value: {}, expected u16",
                                                        platform::json::describe(*code))));
        response.code = static_cast<std::uint16_t>(code->get<std::uint64_t>());
    }
    response.message = TRY(reader.string("message"));
    response.error_type = TRY(reader.optional_string("error_type"));
    return response;
}

using ErrorFactory = AppError (*)(std::string);

// One row of the mapping from the server's error_type to an AppError factory and its wording.
struct ErrorCategory {
    std::string_view error_type;
    // A plain function pointer, which lets the whole table be a compile-time constant.
    ErrorFactory make;
    // "{}" filled with the message; empty: the message alone.
    std::string_view pattern;
};

// The names are unique, so the order of the rows has no effect on the result. Several names may
// share a factory, as card_declined and payment_declined do. The array size must equal the number
// of rows, since a spare row would have an empty name and a null factory.
constexpr std::array<ErrorCategory, 46> kErrorCategories = {{
    {"not_found", AppError::not_found_error, ""},
    {"bad_request", AppError::validation_error, ""},
    {"validation_error", AppError::validation_error, ""},
    {"invalid_argument", AppError::invalid_argument, ""},
    {"unauthorized", AppError::access_denied, "Access denied: {}"},
    {"authorization_error", AppError::access_denied, "Access denied: {}"},
    {"authentication_error", AppError::auth_error, "Authentication failed: {}"},
    {"openai_error", AppError::external_service_error, "OpenAI API error: {}"},
    {"anthropic_error", AppError::external_service_error, "Anthropic API error: {}"},
    {"replicate_error", AppError::external_service_error, "Replicate API error: {}"},
    {"provider_error", AppError::external_service_error, "AI provider error: {}"},
    {"external_service_error", AppError::external_service_error, "AI provider error: {}"},
    {"openrouter_error", AppError::open_router_error, "OpenRouter API error: {}"},
    {"network_error", AppError::network_error, "Network error: {}"},
    {"timeout_error", AppError::network_error, "Request timeout: {}"},
    {"connection_error", AppError::network_error, "Connection error: {}"},
    {"rate_limit_error", AppError::network_error, "Rate limit exceeded: {}"},
    {"configuration_error", AppError::config_error, "Server configuration error: {}"},
    {"serialization_error", AppError::serialization_error, "Server serialization error: {}"},
    {"database_error", AppError::database_error, "Server database error: {}"},
    {"internal_error", AppError::server_proxy_error, "Server internal error: {}"},
    {"stripe_error", AppError::stripe_error, ""},
    {"payment_error", AppError::payment_failed, ""},
    {"payment_failed", AppError::payment_failed, ""},
    {"card_declined", AppError::payment_declined, ""},
    {"payment_declined", AppError::payment_declined, ""},
    {"payment_required", AppError::payment_required, ""},
    {"payment_authentication_required", AppError::payment_authentication_required, ""},
    {"authentication_required", AppError::payment_authentication_required, ""},
    {"payment_method_required", AppError::payment_method_required, ""},
    {"invoice_error", AppError::invoice_error, ""},
    {"billing_error", AppError::billing_error, ""},
    {"billing_address_required", AppError::billing_address_required, ""},
    {"customer_billing_expired", AppError::billing_expired, ""},
    {"customer_billing_cancelled", AppError::billing_cancelled, ""},
    {"customer_billing_conflict", AppError::billing_conflict, ""},
    {"credit_insufficient", AppError::credit_insufficient, ""},
    {"insufficient_credits", AppError::credit_insufficient, ""},
    {"credit_purchase_required", AppError::credit_purchase_required, ""},
    {"upgrade_required", AppError::credit_purchase_required, ""},
    {"spending_limit_exceeded", AppError::spending_limit_exceeded, ""},
    {"checkout_error", AppError::checkout_error, ""},
    {"checkout_cancelled", AppError::checkout_error, ""},
    {"checkout_session_expired", AppError::checkout_error, ""},
    {"task_initiation_failed", AppError::task_initiation_failed, ""},
    {"task_finalization_failed", AppError::task_finalization_failed, ""},
}};

// The fallback for a body that is not the server's error object, with the whole body kept in the
// text. A 503 gives "Server error: ...", while a status without a case of its own, such as 418,
// gives "Server proxy error (418): ...".
AppError map_by_status(long status, std::string_view body) {
    if (status == 400) return AppError::validation_error(fmt::format("Bad request: {}", body));
    if (status == 401) return AppError::auth_error(fmt::format("Authentication failed: {}", body));
    if (status == 402) return AppError::billing_error(fmt::format("Payment required: {}", body));
    if (status == 403) return AppError::access_denied(fmt::format("Access denied: {}", body));
    if (status == 404) return AppError::not_found_error(fmt::format("Resource not found: {}", body));
    if (status == 429) return AppError::server_proxy_error(fmt::format("Rate limit exceeded: {}", body));
    if (status >= 500 && status <= 599) return AppError::server_proxy_error(fmt::format("Server error: {}", body));
    return AppError::server_proxy_error(fmt::format("Server proxy error ({}): {}", status, body));
}

} // namespace

// One fragment anywhere in the text is enough: "Input Too Long: 9000" matches "input too long".
// The text itself is then dropped in favour of fixed advice to the user.
std::optional<AppError> token_limit_error(std::string_view text) {
    const std::string lowered = utils::text::to_lower(text);
    for (auto fragment : kTokenLimitFragments)
        if (lowered.find(fragment) != std::string::npos)
            return AppError::token_limit_exceeded_error(
                "Prompt is too long for the selected model. Please shorten the task description, remove large "
                "attachments, or choose a model with a larger context window.");
    return std::nullopt;
}

AppError map_server_proxy_error(long status, std::string_view body) {
    LOG_DEBUG(kServerProxyErrorsLogTarget, "Mapping server proxy error: status={}, response={}", status, body);
    auto response = read_server_error_response(body);
    if (!response) {
        // An unparsed body is searched as a whole, so a plain-text reply about the prompt length
        // is still recognised.
        if (auto limit = token_limit_error(body)) return std::move(*limit);
        return map_by_status(status, body);
    }
    // Only the message is searched here, and before the category: a bad_request whose message says
    // "too many tokens" becomes a token limit error, not a validation error.
    if (auto limit = token_limit_error(response->message)) return std::move(*limit);
    const std::string_view error_type = response->error_type ? std::string_view(*response->error_type) : "unknown_error";
    for (const auto& category : kErrorCategories) {
        if (category.error_type != error_type) continue;
        if (category.pattern.empty()) return category.make(response->message);
        // The pattern is known only at run time, hence fmt::runtime, and a malformed one would
        // throw here. The message is an argument and not part of the pattern, so braces inside it
        // are harmless. A timeout_error with "no reply" becomes "Request timeout: no reply".
        return category.make(fmt::format(fmt::runtime(category.pattern), response->message));
    }
    // A message "Busy" with status 503 and code 17 reads "Busy (HTTP Status: 503, Server Code:
    // 17)".
    if (response->code)
        return AppError::server_proxy_error(fmt::format("{} (HTTP Status: {}, Server Code: {})", response->message,
                                                        status, *response->code));
    return AppError::server_proxy_error(fmt::format("{} (HTTP Status: {})", response->message, status));
}

} // namespace tovalo::api_clients
