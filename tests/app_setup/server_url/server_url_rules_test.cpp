#include "app_setup/server_url/server_url_rules.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace tovalo::app_setup::server_url {
namespace {

struct Accepted {
    std::string origin;
};
struct Refused {
    std::string message;
};

struct Case {
    std::string input;
    bool debug_build;
    bool local_variable;
    std::variant<Accepted, Refused> expected;
};

constexpr std::string_view kUnsupported = "Server URL must be a supported Tovalo API origin";
constexpr std::string_view kNotOrigin = "Server URL must be an origin without path, query, or fragment";

TEST(ServerUrlRulesTest, OnlySupportedOriginsPassAndComeBackNormalised) {
    const std::vector<Case> cases = {
        {"  HTTPS://EU.API.Tovalo.APP/  ", false, false, Accepted{"https://eu.api.tovalo.app"}},
        {"https://us.api.tovalo.app:443", false, false, Accepted{"https://us.api.tovalo.app"}},
        {"https://eu.api.tovalo.app:8443/", false, false, Accepted{"https://eu.api.tovalo.app:8443"}},
        {"http://eu.api.tovalo.app", false, false, Refused{"Production server URL must use https"}},
        {"wss://us.api.tovalo.app", true, true, Refused{"Production server URL must use https"}},
        {"https://eu.api.tovalo.app/api", false, false, Refused{std::string(kNotOrigin)}},
        {"https://eu.api.tovalo.app?", false, false, Refused{std::string(kNotOrigin)}},
        {"https://eu.api.tovalo.app/#", false, false, Refused{std::string(kNotOrigin)}},
        {"https://eu.api.tovalo.app/?region=eu", false, false, Refused{std::string(kNotOrigin)}},
        // Credentials are looked at before the path.
        {"http://user@eu.api.tovalo.app/api", false, false, Refused{"Server URL must not include credentials"}},
        {"https://:secret@eu.api.tovalo.app", false, false, Refused{"Server URL must not include credentials"}},
        {" \t\n ", false, false, Refused{"Server URL cannot be empty"}},
        {"eu.api.tovalo.app", false, false, Refused{"Invalid server URL: relative URL without a base"}},
        {"https://", false, false, Refused{"Invalid server URL: invalid URL syntax"}},
        {"https://eu.api.tovalo.app.evil.example", false, false, Refused{std::string(kUnsupported)}},
        {"https://api.tovalo.app", true, true, Refused{std::string(kUnsupported)}},
        // Loopback servers: debug builds only, and only while the variable is set.
        {"http://localhost:3000", true, false, Refused{std::string(kUnsupported)}},
        {"http://localhost:3000", true, true, Accepted{"http://localhost:3000"}},
        {"http://localhost:3000", false, true, Refused{std::string(kUnsupported)}},
        {"HTTPS://LOCALHOST/", true, true, Accepted{"https://localhost"}},
        {"https://127.0.0.1", true, true, Accepted{"https://127.0.0.1"}},
        {"https://127.0.0.1", false, true, Refused{std::string(kUnsupported)}},
        {"http://[::1]:8080", true, true, Accepted{"http://[::1]:8080"}},
        {"http://[::1]:8080", true, false, Refused{std::string(kUnsupported)}},
        {"ftp://localhost", true, true, Refused{"Local server URL must use http or https"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.input << "\" debug=" << c.debug_build
                                        << " variable=" << c.local_variable);
        tovalo::testing::ScopedEnv variable("TOVALO_E2E_SERVER_URL",
                                            c.local_variable ? "http://127.0.0.1:9" : nullptr);
        auto result = normalize_selected_server_url_for_build(c.input, c.debug_build);
        if (const auto* accepted = std::get_if<Accepted>(&c.expected)) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(*result, accepted->origin);
        } else {
            ASSERT_FALSE(result) << *result;
            EXPECT_EQ(result.error().code(), "CONFIG_ERROR");
            EXPECT_EQ(result.error().detail(), std::get<Refused>(c.expected).message);
        }
    }
}

} // namespace
} // namespace tovalo::app_setup::server_url
