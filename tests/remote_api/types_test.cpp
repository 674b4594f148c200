/*
 * Pins how application errors become JSON-RPC errors, how responses are written and read back, and
 * how a response is sorted into an outcome. An AppError is turned into an RpcError, which travels
 * inside an RpcResponse; that response is then written as text, read from stored text, or handed
 * to the classifier. The expected texts are compared whole, so the order and spelling of keys are
 * part of what is fixed here. The tests share no state and can run in any order.
 */
#include "remote_api/router/outcome.hpp"
#include "remote_api/types.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovalo::remote_api {
namespace {

using nlohmann::json;
using router::outcome::ResponseOutcome;
using router::outcome::classify_response_outcome;

// Kinds are reached by casting the numbers from zero up to kErrorKindCount, so a newly added kind
// is tested without touching the loop. This relies on the enum values being contiguous from zero.
TEST(RpcErrorFromAppError, EveryVariantHasItsRemoteCodeAndUserMessage) {
    const std::map<std::string_view, std::int32_t> by_code = {
        {"AUTH_ERROR", -32000}, {"UNAUTHORIZED", -32000},
        {"SECURITY_ERROR", -32001}, {"ACCESS_DENIED_ERROR", -32001}, {"FORBIDDEN", -32001},
        {"NOT_FOUND_ERROR", -32002},
        {"CUSTOMER_BILLING_CONFLICT", -32003}, {"CONFLICT", -32003},
        {"VALIDATION_ERROR", -32004}, {"INVALID_PATH_ERROR", -32004}, {"INVALID_ARGUMENT_ERROR", -32004},
        {"INVALID_RESPONSE_ERROR", -32004}, {"BAD_REQUEST", -32004},
        {"DATABASE_ERROR", -32005}, {"SQL_ERROR", -32005},
        {"OPENROUTER_ERROR", -32006}, {"SERVER_PROXY_ERROR", -32006}, {"HTTP_ERROR", -32006}, {"NETWORK_ERROR", -32006},
        {"EXTERNAL_SERVICE_ERROR", -32006}, {"CODEX_SOURCE_ERROR", -32006}, {"STRIPE_ERROR", -32006},
        {"BILLING_ERROR", -32007}, {"PAYMENT_FAILED", -32007}, {"PAYMENT_DECLINED", -32007},
        {"PAYMENT_AUTHENTICATION_REQUIRED", -32007}, {"CUSTOMER_BILLING_EXPIRED", -32007},
        {"CUSTOMER_BILLING_CANCELLED", -32007}, {"CREDIT_INSUFFICIENT", -32007}, {"CREDIT_PURCHASE_REQUIRED", -32007},
        {"PAYMENT_METHOD_REQUIRED", -32007}, {"BILLING_ADDRESS_REQUIRED", -32007}, {"SPENDING_LIMIT_EXCEEDED", -32007},
        {"INVOICE_ERROR", -32007}, {"CHECKOUT_ERROR", -32007}, {"PAYMENT_ERROR", -32007},
        {"PAYMENT_REQUIRED", -32008}, {"NOT_IMPLEMENTED", -32009},
    };
    for (std::size_t i = 0; i < error::kErrorKindCount; ++i) {
        const AppError error(static_cast<ErrorKind>(i), "detail text");
        const auto found = by_code.find(error.code());
        // A code missing from the table must map to -32603. A new kind that gets a more specific
        // number therefore fails here until its code is listed above.
        const std::int32_t expected = found == by_code.end() ? -32603 : found->second;
        const auto rpc = RpcError::from_app_error(error);
        EXPECT_EQ(rpc.code, expected) << error.code();
        EXPECT_EQ(rpc.message, error.to_string());
        // The next two checks dereference data, so an absent value has to stop the test at this
        // point.
        ASSERT_TRUE(rpc.data);
        // Exactly one key is allowed, so any further detail added to the data object fails the
        // test.
        ASSERT_EQ(rpc.data->size(), 1u);
        EXPECT_TRUE((*rpc.data)["userMessage"].is_string());
    }
    const auto io = RpcError::from_app_error(AppError::io_error("disk gone"));
    EXPECT_EQ(io.code, -32603);
    EXPECT_EQ(io.message, "IO error: disk gone");
}

TEST(RpcResponseJson, WritesFourKeysInOrderAndErrorDataOnlyWhenPresent) {
    const auto ok = RpcResponse::success("c1", nullptr);
    EXPECT_EQ(to_json_text(ok), R"({"correlationId":"c1","result":null,"error":null,"isFinal":true})");
    const auto back = read_rpc_response_text(to_json_text(ok));
    ASSERT_TRUE(back);
    // A null result is read as an absent one. After a round trip, success with null can no longer
    // be told from a response that carries no result.
    EXPECT_FALSE(back->result);
    EXPECT_FALSE(back->error);

    EXPECT_EQ(to_json_text(RpcResponse::failure("c2", RpcError::invalid_params("x"))),
              R"({"correlationId":"c2","result":null,"error":{"code":-32602,"message":"x"},"isFinal":true})");
    // The outer object keeps code, message, data, while the keys inside data come out in ascending
    // order.
    EXPECT_EQ(platform::json::dump(to_json_value(RpcError::timeline_snapshot_too_large())),
              R"({"code":-32006,"message":"Timeline snapshot is too large","data":{"errorCode":"TIMELINE_SNAPSHOT_TOO_LARGE","recoveryAction":"loadLatest","retryable":true}})");
    EXPECT_EQ(RpcError::method_not_found("run.x").message, "Method not found: run.x");
    // Nested results keep ascending key order.
    EXPECT_EQ(to_json_text(RpcResponse::success("c", json{{"z", 1}, {"a", json{{"y", 2}, {"b", 3}}}})),
              R"({"correlationId":"c","result":{"a":{"b":3,"y":2},"z":1},"error":null,"isFinal":true})");
}

TEST(RpcResponseJson, ReadingStoredResponses) {
    // Null is accepted for result and error, but isFinal has no default and must be present.
    auto missing = read_rpc_response_text(R"({"correlationId":"c","result":null,"error":null})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "missing field `isFinal`");
    // The error key is left out altogether and an unknown key is added; both are tolerated, unlike
    // a missing isFinal.
    auto extra = read_rpc_response_text(R"({"correlationId":"c","isFinal":true,"other":1,"result":{"a":1}})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra->result, (json{{"a", 1}}));
    // A repeated key is an error even though either value would be valid alone; neither "c" nor
    // "d" is picked.
    auto duplicate = read_rpc_response_text(R"({"correlationId":"c","correlationId":"d","isFinal":true})");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().detail(), "duplicate field `correlationId`");
    auto with_error = read_rpc_response_text(R"({"correlationId":"c","isFinal":true,"error":{"code":-32003,"message":"m","data":{"k":1}}})");
    ASSERT_TRUE(with_error);
    EXPECT_EQ(with_error->error, (RpcError{-32003, "m", json{{"k", 1}}}));
}

// A boolean retryable in the data decides first: with -32004, true gives Retryable and false gives
// TerminalError. A string or a number under that key does not count, so the code decides, and
// -32006 with "true" stays Ambiguous. Without data, -32700 is Retryable, -32603 and -32005 are
// Ambiguous, and the two invalid-request codes are terminal.
TEST(ResponseOutcomeClassification, RetryableFlagWinsThenCodes) {
    struct Case {
        std::optional<RpcError> error;
        ResponseOutcome expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, ResponseOutcome::Completed},
        {RpcError::with_data(-32006, "m", json{{"retryable", "true"}}), ResponseOutcome::Ambiguous},
        {RpcError::with_data(-32006, "m", json{{"retryable", 1}}), ResponseOutcome::Ambiguous},
        {RpcError::with_data(-32004, "m", json{{"retryable", true}}), ResponseOutcome::Retryable},
        {RpcError::with_data(-32004, "m", json{{"retryable", false}}), ResponseOutcome::TerminalError},
        {RpcError{-32700, "m", std::nullopt}, ResponseOutcome::Retryable},
        {RpcError{-32603, "m", std::nullopt}, ResponseOutcome::Ambiguous},
        {RpcError{-32005, "m", std::nullopt}, ResponseOutcome::Ambiguous},
        {RpcError{-32602, "m", std::nullopt}, ResponseOutcome::TerminalError},
        {RpcError{-32600, "m", std::nullopt}, ResponseOutcome::TerminalError},
        {RpcError::retryable_database_error("m"), ResponseOutcome::Retryable},
    };
    for (const auto& c : cases) {
        // The error is given before the result in this initializer, the reverse of their order in
        // the JSON text.
        RpcResponse response{"c", c.error, std::nullopt, true};
        EXPECT_EQ(classify_response_outcome(response), c.expected) << (c.error ? c.error->debug_string() : "none");
    }
}

} // namespace
} // namespace tovalo::remote_api
