#include "services/device_link_client/core/protocol/compatibility.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::device_link_client::core::protocol::compatibility {
namespace {

TEST(CompatibilityRecords, RequestIsCompactInDeclaredOrder) {
    EXPECT_EQ(write_request({{.app_version = "0.9.1"}}),
              R"({"desktop":{"appVersion":"0.9.1","platform":"linux","relayProtocolVersion":"1.7"}})");
}

TEST(CompatibilityRecords, ResponseReading) {
    const auto minimal = read_response_text(
        R"({"compatible":true,"decision":"allow","message":"ok","policyVersion":"3","notes":["x"]})");
    ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
    EXPECT_EQ(*minimal, (CompatibilityCheckResponse{true, "allow", "ok", "3", std::nullopt, std::nullopt}));

    const auto full = read_response_text(
        R"({"compatible":false,"decision":"deny","message":"m","policyVersion":"3","requiredRelayProtocolVersion":"2.0",)"
        R"("desktop":{"appVersion":"0.9","knownVersion":true,"protocolSupported":false,"x":1}})");
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->required_relay_protocol_version, "2.0");
    EXPECT_EQ(full->desktop, (ClientCompatibilityResult{"0.9", true, false}));

    const auto nulls = read_response_text(
        R"({"compatible":true,"decision":"d","message":"m","policyVersion":"p","requiredRelayProtocolVersion":null,"desktop":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->desktop.has_value());

    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {R"({"compatible":true,"decision":"d","message":"m"})", "missing field `policyVersion`"},
        {R"({"compatible":true,"decision":"d","message":"m","policyVersion":"p","desktop":{"appVersion":"a","protocolSupported":true}})",
         "missing field `knownVersion`"},
        {R"({"compatible":true,"compatible":true,"decision":"d","message":"m","policyVersion":"p"})",
         "duplicate field `compatible`"},
        {R"({"compatible":"yes","decision":"d","message":"m","policyVersion":"p"})", "invalid type"},
        {R"([true,"d","m","p"])", "expected struct CompatibilityCheckResponse"},
    };
    for (const auto& c : refused) {
        const auto r = read_response_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().detail().find(c.error), std::string::npos) << r.error().detail();
    }
}

} // namespace
} // namespace tovalo::services::device_link_client::core::protocol::compatibility
