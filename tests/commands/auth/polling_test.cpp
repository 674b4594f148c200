// The poll and finalize-login requests and the checks of the server's handoff.
#include "commands/auth/polling.hpp"

#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "runtime/app_state.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::auth::polling {
namespace {

using namespace std::chrono_literals;
using tovalo::testing::FakeProductServer;
using tovalo::testing::kFinalizeLoginPath;
using Step = FakeProductServer::Step;

class FinalizeLoginTest : public ::testing::Test {
protected:
    void SetUp() override { platform::log::capture_start(); }
    void TearDown() override { platform::log::capture_take(); }

    Result<runtime::AuthDataResponse> finalize(std::optional<std::string> refresh_token) {
        models::FinalizeLoginRequest request{"access-token-value", std::move(refresh_token), "device-1",
                                             models::LoginHandoff{"poll-1", "csrf-token-value-22-ch"}};
        auto r = platform::async::block_on(*rt_, finalize_login(state_, server_.origin() + "/", std::move(request)), 5s);
        if (!r) throw std::runtime_error("finalize did not finish");
        return std::move(*r);
    }

    FakeProductServer server_;
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
    std::shared_ptr<runtime::AppState> state_ =
        runtime::AppState::create(platform::net::HttpClient::create({1s, 2s}).value());
};

TEST_F(FinalizeLoginTest, TheBodyIsSnakeCaseInOrder) {
    server_.script(kFinalizeLoginPath, {Step(200, tovalo::testing::auth_data_json("app-token"))});
    auto answer = finalize(std::nullopt);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->token, "app-token");
    const auto seen = server_.requests(kFinalizeLoginPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(seen[0].body, R"({"auth0_id_token":"access-token-value","auth0_refresh_token":null,"device_id":"device-1",)"
                            R"("login_handoff":{"polling_id":"poll-1","csrf_token":"csrf-token-value-22-ch"}})");
}

TEST_F(FinalizeLoginTest, FailureAnswers) {
    const std::string rejection =
        R"({"message":"limit","error_type":"sign_in_rejected","sign_in_rejection":{"reason":"account_creation_limit","wait_minutes":30}})";
    const struct {
        Step step;
        std::string code;
        std::string message;
    } cases[] = {
        {Step(403, rejection), "SIGN_IN_REJECTED", "Sign-in rejected: AccountCreationLimit { wait_minutes: 30 }"},
        {Step(403, R"({"message":"no","error_type":"sign_in_rejected"})"), "SIGN_IN_REJECTED", "Sign-in rejected: Unknown"},
        {Step(403, R"({"error_type":"sign_in_rejected","sign_in_rejection":{"reason":"unknown"}})"),
         "EXTERNAL_SERVICE_ERROR",
         R"(External service error: Finalize login error: HTTP 403: {"error_type":"sign_in_rejected","sign_in_rejection":{"reason":"unknown"}})"},
        {Step(500, ""), "EXTERNAL_SERVICE_ERROR", "External service error: Finalize login error: HTTP 500: "},
        {Step(200, R"({"user":{"id":"u","email":"e","role":"r"},"token":"secret-app-token)"), "JSON_ERROR",
         "JSON error: Failed to parse auth response: Eof error at line 1 column 67"},
        {Step(200, R"({"token":"secret-app-token"})"), "JSON_ERROR",
         "JSON error: Failed to parse auth response: Data error at line 1 column 28"},
        {Step::dropped(), "NETWORK_ERROR", ""},
    };
    for (const auto& c : cases) {
        server_.script(kFinalizeLoginPath, {c.step});
        (void)platform::log::capture_drain();
        auto failed = finalize(std::string("refresh-token-value"));
        ASSERT_FALSE(failed) << c.message;
        EXPECT_EQ(failed.error().code(), c.code) << c.message;
        if (!c.message.empty()) {
            EXPECT_EQ(failed.error().to_string(), c.message);
        }
        const std::string log = platform::log::capture_peek();
        EXPECT_EQ(log.find("secret-app-token"), std::string::npos) << log;
        if (c.code == "JSON_ERROR") {
            EXPECT_NE(log.find("ERROR app::commands::auth::polling: Failed to parse auth response. Status: 200, body "
                               "length: " + std::to_string(c.step.body.size()) + ", "),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(failed.error().to_string().find("secret-app-token"), std::string::npos);
    }
    server_.script(kFinalizeLoginPath, {Step(403, rejection)});
    auto rejected_again = finalize(std::nullopt);
    ASSERT_FALSE(rejected_again);
    ASSERT_TRUE(rejected_again.error().sign_in_rejection());
}

TEST(PollingChecks, ParseFailuresTellOnlyWhere) {
    auto cut = platform::json::parse(R"({"token":"abc)");
    ASSERT_FALSE(cut);
    EXPECT_EQ(parse_failure_without_values(cut.error(), R"({"token":"abc)"), "Eof error at line 1 column 13");
    auto broken = platform::json::parse("{\n  \"token\": x}");
    ASSERT_FALSE(broken);
    EXPECT_EQ(parse_failure_without_values(broken.error(), "{\n  \"token\": x}").rfind("Syntax error at line 2 column ", 0),
              0u);
}

TEST(PollingChecks, ServerErrorBodiesNeedMessageAndType) {
    EXPECT_TRUE(read_server_error_response(R"({"message":"m","error_type":"t","other":1})"));
    EXPECT_FALSE(read_server_error_response(R"({"error_type":"sign_in_rejected","sign_in_rejection":{"reason":"unknown"}})"));
    EXPECT_FALSE(read_server_error_response(R"({"message":"m"})"));
    EXPECT_FALSE(models::read_poll_status_response(R"({"status":"ready","status":"pending"})"));
}

} // namespace
} // namespace tovalo::commands::auth::polling
