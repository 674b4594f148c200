/*
 * Pins how a reply of the server proxy, given as HTTP status and body, becomes an AppError with a
 * code and a detail text. mapping_cases() joins a hand-written table with rows generated from a
 * category list and a fragment list, and the first test runs each row through
 * map_server_proxy_error. The rows also fix the precedence: a too-long prompt beats everything,
 * then a listed category in a readable record, then a general text for such a record, and last the
 * bare status. The second test calls the token limit check directly.
 */
#include "api_clients/server_proxy_slot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tovalo::api_clients {
namespace {

// The one detail text for a prompt that is too long. It replaces the server's message completely,
// so rows that expect it show nothing of the body.
constexpr std::string_view kPromptTooLong =
    "Prompt is too long for the selected model. Please shorten the task description, remove large attachments, or "
    "choose a model with a larger context window.";

// One row of the table: status and body are the input, code and detail the expected result. The
// name only serves to find the row in a failure.
struct MappingCase {
    std::string name;
    long status;
    std::string body;
    std::string code;   // the AppError code
    // Compared as a whole, prefix included, so a changed word in a user-visible text fails the
    // row.
    std::string detail;
};

// Builds the server's error record; error_body("unauthorized", "m") gives
// {"message":"m","error_type":"unauthorized"}. The doubled braces are fmt's escape for a single
// one. The message goes in without JSON escaping, so it must hold no quotes or backslashes, or the
// record would no longer parse.
std::string error_body(std::string_view error_type, std::string_view message = "boom") {
    return fmt::format(R"({{"message":"{}","error_type":"{}"}})", message, error_type);
}

std::vector<MappingCase> mapping_cases() {
    // A body counts as a record only if it parses completely, has a message and carries a valid
    // code, if any. The string "7", the number 70000, a repeated member or trailing text make it
    // plain text, and the status prefix is then followed by the entire body. The form matters at
    // 429 as well: plain text gives SERVER_PROXY_ERROR, the rate limit record NETWORK_ERROR.
    std::vector<MappingCase> cases = {
        // The status alone, for bodies that are not the server's error record.
        {"400", 400, "plain", "VALIDATION_ERROR", "Bad request: plain"},
        {"401", 401, "plain", "AUTH_ERROR", "Authentication failed: plain"},
        {"402", 402, "plain", "BILLING_ERROR", "Payment required: plain"},
        {"403", 403, "plain", "ACCESS_DENIED_ERROR", "Access denied: plain"},
        {"404 without message", 404, R"({"error_type":"not_found"})", "NOT_FOUND_ERROR",
         R"(Resource not found: {"error_type":"not_found"})"},
        {"429 plain", 429, "slow down", "SERVER_PROXY_ERROR", "Rate limit exceeded: slow down"},
        {"500", 500, "plain", "SERVER_PROXY_ERROR", "Server error: plain"},
        {"502 empty", 502, "", "SERVER_PROXY_ERROR", "Server error: "},
        {"599", 599, "x", "SERVER_PROXY_ERROR", "Server error: x"},
        {"418 plain", 418, "teapot", "SERVER_PROXY_ERROR", "Server proxy error (418): teapot"},
        {"600", 600, "x", "SERVER_PROXY_ERROR", "Server proxy error (600): x"},
        {"code as string", 400, R"({"message":"m","code":"7"})", "VALIDATION_ERROR",
         R"(Bad request: {"message":"m","code":"7"})"},
        {"code out of range", 403, R"({"message":"m","code":70000})", "ACCESS_DENIED_ERROR",
         R"(Access denied: {"message":"m","code":70000})"},
        {"repeated member", 404, R"({"message":"a","message":"b"})", "NOT_FOUND_ERROR",
         R"(Resource not found: {"message":"a","message":"b"})"},
        {"trailing text", 500, R"({"message":"a"} x)", "SERVER_PROXY_ERROR", R"(Server error: {"message":"a"} x)"},
        // The fallbacks of a readable record whose category is not listed.
        {"no type no code", 418, R"({"message":"m"})", "SERVER_PROXY_ERROR", "m (HTTP Status: 418)"},
        {"no type with code", 418, R"({"message":"m","code":42})", "SERVER_PROXY_ERROR",
         "m (HTTP Status: 418, Server Code: 42)"},
        {"unknown_error", 500, R"({"message":"m","error_type":"unknown_error"})", "SERVER_PROXY_ERROR",
         "m (HTTP Status: 500)"},
        {"type in other case", 404, R"({"message":"m","error_type":"NOT_FOUND"})", "SERVER_PROXY_ERROR",
         "m (HTTP Status: 404)"},
        {"rate limit record", 429, error_body("rate_limit_error", "m"), "NETWORK_ERROR", "Rate limit exceeded: m"},
        {"unauthorized on 200", 200, error_body("unauthorized", "m"), "ACCESS_DENIED_ERROR", "Access denied: m"},
        // A prompt that is too long wins over status and category.
        {"fragment in message", 402, error_body("billing_error", "Your prompt is too large, sorry"),
         "TOKEN_LIMIT_EXCEEDED_ERROR", std::string(kPromptTooLong)},
        {"fragment in capitals in plain body", 400, "INPUT TOO LONG", "TOKEN_LIMIT_EXCEEDED_ERROR",
         std::string(kPromptTooLong)},
    };
    // Category, expected code and pattern of the detail. A bare "{}" passes the server's message
    // through unchanged; the other patterns put a prefix before it. Several categories share a
    // code, such as card_declined and payment_declined.
    const std::vector<std::tuple<std::string, std::string, std::string>> categories = {
        {"not_found", "NOT_FOUND_ERROR", "{}"},
        {"bad_request", "VALIDATION_ERROR", "{}"},
        {"validation_error", "VALIDATION_ERROR", "{}"},
        {"invalid_argument", "INVALID_ARGUMENT_ERROR", "{}"},
        {"unauthorized", "ACCESS_DENIED_ERROR", "Access denied: {}"},
        {"authorization_error", "ACCESS_DENIED_ERROR", "Access denied: {}"},
        {"authentication_error", "AUTH_ERROR", "Authentication failed: {}"},
        {"openai_error", "EXTERNAL_SERVICE_ERROR", "OpenAI API error: {}"},
        {"anthropic_error", "EXTERNAL_SERVICE_ERROR", "Anthropic API error: {}"},
        {"replicate_error", "EXTERNAL_SERVICE_ERROR", "Replicate API error: {}"},
        {"provider_error", "EXTERNAL_SERVICE_ERROR", "AI provider error: {}"},
        {"external_service_error", "EXTERNAL_SERVICE_ERROR", "AI provider error: {}"},
        {"openrouter_error", "OPENROUTER_ERROR", "OpenRouter API error: {}"},
        {"network_error", "NETWORK_ERROR", "Network error: {}"},
        {"timeout_error", "NETWORK_ERROR", "Request timeout: {}"},
        {"connection_error", "NETWORK_ERROR", "Connection error: {}"},
        {"rate_limit_error", "NETWORK_ERROR", "Rate limit exceeded: {}"},
        {"configuration_error", "CONFIG_ERROR", "Server configuration error: {}"},
        {"serialization_error", "SERIALIZATION_ERROR", "Server serialization error: {}"},
        {"database_error", "DATABASE_ERROR", "Server database error: {}"},
        {"internal_error", "SERVER_PROXY_ERROR", "Server internal error: {}"},
        {"stripe_error", "STRIPE_ERROR", "{}"},
        {"payment_error", "PAYMENT_FAILED", "{}"},
        {"payment_failed", "PAYMENT_FAILED", "{}"},
        {"card_declined", "PAYMENT_DECLINED", "{}"},
        {"payment_declined", "PAYMENT_DECLINED", "{}"},
        {"payment_required", "PAYMENT_REQUIRED", "{}"},
        {"payment_authentication_required", "PAYMENT_AUTHENTICATION_REQUIRED", "{}"},
        {"authentication_required", "PAYMENT_AUTHENTICATION_REQUIRED", "{}"},
        {"payment_method_required", "PAYMENT_METHOD_REQUIRED", "{}"},
        {"invoice_error", "INVOICE_ERROR", "{}"},
        {"billing_error", "BILLING_ERROR", "{}"},
        {"billing_address_required", "BILLING_ADDRESS_REQUIRED", "{}"},
        {"customer_billing_expired", "CUSTOMER_BILLING_EXPIRED", "{}"},
        {"customer_billing_cancelled", "CUSTOMER_BILLING_CANCELLED", "{}"},
        {"customer_billing_conflict", "CUSTOMER_BILLING_CONFLICT", "{}"},
        {"credit_insufficient", "CREDIT_INSUFFICIENT", "{}"},
        {"insufficient_credits", "CREDIT_INSUFFICIENT", "{}"},
        {"credit_purchase_required", "CREDIT_PURCHASE_REQUIRED", "{}"},
        {"upgrade_required", "CREDIT_PURCHASE_REQUIRED", "{}"},
        {"spending_limit_exceeded", "SPENDING_LIMIT_EXCEEDED", "{}"},
        {"checkout_error", "CHECKOUT_ERROR", "{}"},
        {"checkout_cancelled", "CHECKOUT_ERROR", "{}"},
        {"checkout_session_expired", "CHECKOUT_ERROR", "{}"},
        {"task_initiation_failed", "TASK_INITIATION_FAILED", "{}"},
        {"task_finalization_failed", "TASK_FINALIZATION_FAILED", "{}"},
    };
    // The pattern comes from the table at run time, so fmt::runtime is needed to get past fmt's
    // compile-time format check. For timeout_error the detail becomes "Request timeout: the
    // message".
    for (const auto& [type, code, pattern] : categories)
        // The status (418, a fallback of its own) is never used on a match.
        cases.push_back({"type " + type, 418, error_body(type, "the message"), code,
                         fmt::format(fmt::runtime(pattern), "the message")});
    // The token limit is recognised by these fragments alone. Status 200 and a body that is no
    // JSON show that neither an error status nor a record is needed.
    for (std::string_view fragment :
         {"is too long", "maximum context length", "prompt is too large", "context window exceeded",
          "token limit exceeded", "too many tokens", "context length exceeded", "maximum tokens exceeded",
          "input too long"}) {
        std::string upper;
        // std::toupper is undefined for negative values, which a plain char may have, hence the
        // cast to unsigned char first.
        for (char c : fragment) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The text around the fragment, as in "x IS TOO LONG y", shows that it matches anywhere in
        // the body, and the capitals that case does not matter.
        cases.push_back({"fragment " + std::string(fragment), 200, "x " + upper + " y", "TOKEN_LIMIT_EXCEEDED_ERROR",
                         std::string(kPromptTooLong)});
    }
    return cases;
}

TEST(ServerProxyErrorMapping, MapsStatusesCategoriesFallbacksAndTokenLimits) {
    const auto cases = mapping_cases();
    // The hand-written rows, the categories and the fragments, 78 in all. A row that is added or
    // lost must be matched here, so a table cannot shrink unnoticed.
    ASSERT_EQ(cases.size(), 23u + 46u + 9u);
    for (const auto& c : cases) {
        // Adds the row's name to the failures below, which would otherwise show only the differing
        // texts.
        SCOPED_TRACE(c.name);
        const AppError error = map_server_proxy_error(c.status, c.body);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.detail(), c.detail);
    }
}

TEST(ServerProxyErrorMapping, TokenLimitLowerCasesUnicodeAndIgnoresOtherText) {
    // The Kelvin sign lower-cases to an ASCII k.
    EXPECT_TRUE(token_limit_error("TOO MANY TO\u212AENS"));
    // Has the words "long" and "prompt" but none of the fragments, so single words are not enough.
    EXPECT_FALSE(token_limit_error("a long prompt"));
    EXPECT_FALSE(token_limit_error(""));
}

} // namespace
} // namespace tovalo::api_clients
