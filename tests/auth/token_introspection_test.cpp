#include "auth/token_introspection.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovalo::auth::token_introspection {
namespace {

using platform::encoding::Base64Alphabet;
using platform::encoding::Base64Padding;

std::string part(std::string_view json) {
    return platform::encoding::base64_encode(json, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}
std::string jwt(std::string_view payload_json) { return "eyJhbGciOiJub25lIn0." + part(payload_json) + ".c2ln"; }

TEST(DecodeExp, ReadsTheClaimOrGivesNoneWithTheRightWarning) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::string padded = platform::encoding::base64_encode(std::string_view(R"({"exp":10})"), Base64Alphabet::UrlSafe,
                                                              Base64Padding::Padded);
    ASSERT_NE(padded.find('='), std::string::npos);
    // {"exp":1700000000,"n":"??>"} holds both "+" and "/" in the standard alphabet.
    const std::string standard = platform::encoding::base64_encode(std::string_view(R"({"exp":1700000000,"n":"??>"})"));
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    const struct {
        std::string token;
        std::optional<std::int64_t> exp;
        std::string warning; // empty: none
    } cases[] = {
        {jwt(R"({"exp":1700000000})"), 1700000000, ""},
        {jwt(R"({"sub":"u","exp":0})"), 0, ""},
        {jwt(R"({"exp":-5})"), -5, ""},
        {jwt(R"({"exp":9223372036854775807})"), kMax, ""},
        {jwt(R"({"exp":-9223372036854775808})"), kMin, ""},
        // The signature is not read.
        {"h." + part(R"({"exp":7})") + ".", 7, ""},
        {"h." + part(R"({"exp":7})") + ".!!not base64!!", 7, ""},
        {"", std::nullopt, "Invalid JWT format: expected 3 parts"},
        {"a.b", std::nullopt, "Invalid JWT format: expected 3 parts"},
        {jwt(R"({"exp":1})") + ".d", std::nullopt, "Invalid JWT format: expected 3 parts"},
        {"h." + padded + ".s", std::nullopt, "Failed to decode JWT payload: Base64 decode error: invalid base64 padding"},
        {"h." + standard + ".s", std::nullopt, "Failed to decode JWT payload: Base64 decode error: invalid base64 character"},
        {"h.eyJleHAi jF9.s", std::nullopt, "Failed to decode JWT payload: Base64 decode error: invalid base64 character"},
        {"h.eyJleHAiOjF9A.s", std::nullopt, "Failed to decode JWT payload: Base64 decode error: invalid base64 length"},
        // "eyJleHAiOjF9" with its last symbol carrying unused bits.
        {"h.eyJleHAiOjF9Z.s", std::nullopt, "Failed to decode JWT payload: Base64 decode error:"},
        {"h." + part("not json") + ".s", std::nullopt, "Failed to parse JWT payload JSON:"},
        {"h." + part(R"({"exp":1,"exp":2})") + ".s", std::nullopt, "Failed to parse JWT payload JSON:"},
        {jwt("[1,2]"), std::nullopt, ""},
        {jwt("17"), std::nullopt, ""},
        {jwt(R"({"sub":"u"})"), std::nullopt, ""},
        {jwt(R"({"exp":1.5})"), std::nullopt, ""},
        {jwt(R"({"exp":"1700000000"})"), std::nullopt, ""},
        {jwt(R"({"exp":null})"), std::nullopt, ""},
        {jwt(R"({"exp":9223372036854775808})"), std::nullopt, ""},
        {jwt(R"({"exp":-9223372036854775809})"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        platform::log::capture_start();
        EXPECT_EQ(decode_exp(c.token), c.exp) << c.token;
        const std::string log = platform::log::capture_take();
        if (c.warning.empty()) {
            EXPECT_EQ(log, "") << c.token;
        } else {
            EXPECT_EQ(log.rfind("WARN app::auth::token_introspection: " + c.warning, 0), 0u) << c.token << "\n" << log;
        }
    }
}

} // namespace
} // namespace tovalo::auth::token_introspection
