// The product server client's token and headers, on the signed-in desktop
// against the fake product server.
#include "commands/auth/account_fixture.hpp"

namespace tovalo::commands::auth::account_testing {
namespace {

class ServerProxyCredentialsTest : public AccountCommandTest {};

TEST_F(ServerProxyCredentialsTest, TheTokenIsHandedOutOnlyForTheSelectedRegion) {
    const std::string token = fresh_token();
    sign_in(token);
    auto current = on_runtime(client_->get_auth_token(shell_));
    ASSERT_TRUE(current) << current.error().to_string();
    EXPECT_EQ(*current, token);

    // Another region: the old client refuses although the token is stored.
    state_->set_server_url("https://other-region.test");
    auto switched = on_runtime(client_->get_auth_token(shell_));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().code(), "CONFLICT");
    EXPECT_EQ(switched.error().detail(), "Server region changed. Retry the request.");
    EXPECT_EQ(token_now(), token);
    EXPECT_EQ(log().find(token), std::string::npos);
}

TEST_F(ServerProxyCredentialsTest, NoTokenIsAnAuthenticationError) {
    auto missing = on_runtime(client_->get_auth_token(shell_));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "AUTH_ERROR");
    EXPECT_EQ(missing.error().detail(), "Authentication token not found. Please re-authenticate.");
}

TEST_F(ServerProxyCredentialsTest, AuthHeadersCarryTheBearerAndTheDeviceBinding) {
    auto request = platform::net::HttpRequest::get(server_.origin() + "/x");
    ASSERT_TRUE(client_->with_auth_headers(request, "tok"));
    auto device_id = tovalo::auth::device_id_manager::get_or_create(*shell_);
    ASSERT_TRUE(device_id);
    const platform::net::Headers expected = {
        {"Authorization", "Bearer tok"}, {"X-Device-ID", *device_id}, {"X-Token-Binding", *device_id}};
    EXPECT_EQ(request.headers, expected);
    // A credential: redacted in every description of the request.
    EXPECT_EQ(platform::net::describe(request).find("Bearer tok"), std::string::npos);
}

} // namespace
} // namespace tovalo::commands::auth::account_testing
