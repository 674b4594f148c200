// The token refresh against the fake product server.
#include "auth/token_refresh.hpp"

#include "auth/auth_session.hpp"
#include "auth/device_id_manager.hpp"
#include "auth/device_link/session_persistence.hpp"
#include "auth/token_manager.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "runtime/app_state.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_secret_store.hpp"
#include "support/hang_guard.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::auth {
namespace {

using namespace std::chrono_literals;
using tovalo::testing::FakeProductServer;
using tovalo::testing::kRefreshPath;
using tovalo::testing::mint_jwt;
using Step = FakeProductServer::Step;
using Op = tovalo::testing::FakeSecretStore::Op;

constexpr std::string_view kRefreshTestService = "app.tovalo.preview";
// Wall time in Unix seconds at which the manual clock starts; token expiries are written as
// offsets from it.
constexpr std::int64_t kNow = 1'700'000'000;

// Runs the refresh through a real HTTP client against a fake server. The refresh gets only the app
// handle, so SetUp must register the app state and the token manager on it first.
class TokenRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cached device ID outlives a fixture, while each test has its own temporary
        // directory. It is dropped before and after the test so that no ID carries over.
        device_id_manager::forget_cached_id_for_tests();
        auto http = platform::net::HttpClient::create({2s, 2s});
        ASSERT_TRUE(http);
        state_ = runtime::AppState::create(*http);
        // The extra slashes are deliberate: the request path must come out normalized, while the
        // saved session keeps the URL as it was set.
        state_->set_server_url(server_.origin() + "//");
        app_->manage(state_);
        app_->manage(tokens_);
        platform::log::set_filter("warn,app=info,app::auth=debug");
        platform::log::capture_start();
    }
    void TearDown() override {
        server_.release();
        platform::log::capture_take();
        platform::log::set_filter(platform::log::kDefaultFilter);
        device_id_manager::forget_cached_id_for_tests();
    }

    // Goes through the manager, so memory and the secret store both hold the token.
    void sign_in(const std::string& token) {
        ASSERT_TRUE(tovalo::testing::run(*rt_, tokens_->set(token)));
    }
    // The outer result tells whether the task finished within the hang guard, the inner one is the
    // refresh's own. A hang is thrown so that it cannot pass for one of the errors the tests
    // expect.
    Result<void> refresh() {
        auto r = platform::async::block_on(*rt_, refresh_with_dedup(app_), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("refresh did not finish");
        return std::move(*r);
    }
    std::optional<std::string> token() { return tovalo::testing::run(*rt_, tokens_->get()); }
    // Counts by event name, so other events the app handle may record do not matter.
    std::size_t events() const {
        std::size_t n = 0;
        for (const auto& e : app_->emitted()) n += e.event == "auth-token-refreshed";
        return n;
    }
    std::filesystem::path session_file() const { return app_->directories().local_data / "auth_session.json"; }

    tovalo::testing::TempDir dir_;
    // Starting at kNow makes the remaining lifetime exact: a token minted for kNow + 300 has 300
    // seconds left.
    std::shared_ptr<platform::async::ManualClock> clock_ =
        std::make_shared<platform::async::ManualClock>(platform::async::Clock::WallTime{std::chrono::seconds{kNow}});
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime(clock_);
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<tovalo::testing::FakeSecretStore> store_ = std::make_shared<tovalo::testing::FakeSecretStore>();
    std::shared_ptr<TokenManager> tokens_ = TokenManager::create(store_);
    std::shared_ptr<runtime::AppState> state_;
    FakeProductServer server_;
};

TEST_F(TokenRefreshTest, ASuccessfulRefreshStoresTheNewTokenAndTheSession) {
    const std::string old_token = mint_jwt(kNow + 60);
    const std::string new_token = mint_jwt(kNow + 3600);
    sign_in(old_token);
    server_.script(kRefreshPath, {Step(200, tovalo::testing::auth_data_json(new_token))});
    ASSERT_TRUE(refresh());
    EXPECT_EQ(token(), new_token);
    EXPECT_EQ(store_->value(kRefreshTestService, "default"), new_token);
    auto session = auth_session::read_persisted_session(*app_);
    // The first condition is that the read worked, the second that a session was there.
    ASSERT_TRUE(session && *session);
    // The token's expiry is in seconds and the session's in milliseconds: 1,700,003,600 becomes
    // 1,700,003,600,000.
    EXPECT_EQ((*session)->token_expires_at, (kNow + 3600) * 1000);
    EXPECT_EQ((*session)->server_url, server_.origin() + "//");
    ASSERT_TRUE((*session)->user);
    EXPECT_EQ((*session)->user->email, "ada@example.test");
    EXPECT_EQ(events(), 1u);

    const auto seen = server_.requests(kRefreshPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, kRefreshPath); // one "/" before "api" whatever the URL ended in
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + old_token);
    // Header order is part of the check. The names are collected as received, and at gives a
    // name's position, or the list's size if it is absent.
    std::vector<std::string> names;
    for (const auto& [name, value] : seen[0].headers) names.push_back(name);
    const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("Authorization"), at("X-Device-ID"));
    EXPECT_LT(at("X-Device-ID"), at("X-Token-Binding"));
    // The binding header carries the device ID itself, and the next check ties both to the ID kept
    // for this app.
    EXPECT_EQ(seen[0].header("X-Device-ID"), seen[0].header("X-Token-Binding"));
    EXPECT_EQ(seen[0].header("X-Device-ID"), device_id_manager::get_or_create(*app_).value());
    const std::string log = platform::log::capture_peek();
    EXPECT_NE(log.find("INFO app::auth::token_refresh: Token refreshed successfully"), std::string::npos);
    EXPECT_EQ(log.find(old_token), std::string::npos);
    EXPECT_EQ(log.find(new_token), std::string::npos);
}

TEST_F(TokenRefreshTest, EnsureFreshTokenRefreshesWithinTheMargin) {
    // A default reply serves however many requests the table causes, so no replies have to be
    // queued per case.
    server_.set_default(kRefreshPath, Step(200, tovalo::testing::auth_data_json(mint_jwt(kNow + 3600))));
    // The margin is inclusive: with 300 s asked for, 301 s left sends nothing and 300 s left
    // refreshes. A token whose expiry cannot be read is refreshed as if it had expired.
    const struct {
        std::string token;
        bool refreshed;
    } cases[] = {
        {mint_jwt(kNow + 301), false},
        {mint_jwt(kNow + 300), true},
        {mint_jwt(kNow - 10), true},
        {mint_jwt(kNow), true},
        {"two.parts", true},
        {"h.eyJleHAiOjF9=.s", true},
        {"h.eyJleHAiOjEuNX0.s", true}, // {"exp":1.5}
    };
    for (const auto& c : cases) {
        // Replaces the token that the previous case's refresh may have stored.
        sign_in(c.token);
        // The server's request list grows through the whole test, so each case counts the
        // difference.
        const auto before = server_.requests(kRefreshPath).size();
        auto fresh = platform::async::block_on(*rt_, ensure_fresh_token(app_, 300s), tovalo::testing::kHangGuard);
        ASSERT_TRUE(fresh && *fresh) << c.token;
        EXPECT_EQ(server_.requests(kRefreshPath).size() - before, c.refreshed ? 1u : 0u) << c.token;
    }
    // Without a token nothing is sent.
    ASSERT_TRUE(tovalo::testing::run(*rt_, tokens_->set(std::nullopt)));
    const auto before = server_.requests(kRefreshPath).size();
    auto none = platform::async::block_on(*rt_, ensure_fresh_token(app_, 300s), tovalo::testing::kHangGuard);
    // Having no token is a success here, whereas refresh_with_dedup reports AUTH_ERROR for it.
    ASSERT_TRUE(none && *none);
    EXPECT_EQ(server_.requests(kRefreshPath).size(), before);
}

TEST_F(TokenRefreshTest, FailuresLeaveTokenAndSessionAlone) {
    const std::string old_token = mint_jwt(kNow);
    sign_in(old_token);
    // Puts a session file in place, since signing in through the manager alone does not show one;
    // each failure below must leave it there.
    ASSERT_TRUE(auth_session::write_persisted_session(*app_, {}));
    // A server error, a refusal other than 401 and a 200 with an incomplete body all keep the user
    // signed in. The incomplete bodies carry the token "t", which must not replace the old one.
    const struct {
        Step step;
        std::string code;
        std::string detail;
    } cases[] = {
        {Step(500, ""), "EXTERNAL_SERVICE_ERROR", "Token refresh failed: "},
        {Step(403, R"({"error":"DEVICE ID MISMATCH"})"), "EXTERNAL_SERVICE_ERROR",
         R"(Token refresh failed: {"error":"DEVICE ID MISMATCH"})"},
        {Step(200, R"({"token":"t","tokenType":"Bearer","expiresIn":1})"), "JSON_ERROR",
         "Failed to parse refresh response: missing field `user`"},
        {Step(200, R"({"user":)" + tovalo::testing::user_json() + R"(,"token":"t","tokenType":"Bearer"})"),
         "JSON_ERROR", "Failed to parse refresh response: missing field `expiresIn`"},
    };
    for (const auto& c : cases) {
        server_.script(kRefreshPath, {c.step});
        auto failed = refresh();
        ASSERT_FALSE(failed) << c.detail;
        EXPECT_EQ(failed.error().code(), c.code);
        // Compares the beginning only, so text after the expected part does not matter.
        EXPECT_EQ(failed.error().detail().rfind(c.detail, 0), 0u) << failed.error().detail();
        EXPECT_EQ(token(), old_token);
        EXPECT_TRUE(std::filesystem::exists(session_file()));
    }
    EXPECT_EQ(events(), 0u);
}

TEST_F(TokenRefreshTest, ATransportFailureIsTriedOnceMoreAfter300Milliseconds) {
    // On the system clock: the pause between the attempts is real.
    rt_ = tovalo::testing::make_runtime();
    sign_in(mint_jwt(kNow));
    const std::string new_token = mint_jwt(kNow + 3600);
    server_.script(kRefreshPath, {Step::dropped(), Step(200, tovalo::testing::auth_data_json(new_token))});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(refresh());
    // Only the lower bound is checked, as an upper one would depend on the speed of the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(token(), new_token);
    EXPECT_EQ(server_.requests(kRefreshPath).size(), 2u);

    // Two drops use up both attempts. The error is then reported, but the token stays, unlike
    // after a 401.
    server_.script(kRefreshPath, {Step::dropped(), Step::dropped()});
    auto failed = refresh();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "NETWORK_ERROR");
    EXPECT_EQ(failed.error().detail().rfind("Failed to refresh token: ", 0), 0u);
    EXPECT_EQ(token(), new_token);
}

TEST_F(TokenRefreshTest, A401SignsOutWhenTheAccountIsUnchanged) {
    namespace link = tovalo::auth::device_link::session_persistence;
    // Stores the token and writes the session file together, so the test can see both disappear.
    auto persisted = tovalo::testing::run(*rt_, auth_session::persist_session(app_, tokens_, mint_jwt(kNow), std::nullopt,
                                                                               state_->get_server_url()));
    ASSERT_TRUE(persisted);
    // Signing out must also remove the device-link session, so one is saved for it to delete.
    link::save_session(*app_, {std::string("s"), std::string("r")});
    server_.script(kRefreshPath, {Step(401, R"({"error":"expired"})")});
    auto failed = refresh();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "AUTH_ERROR");
    EXPECT_EQ(failed.error().detail(), "Refresh token invalid or expired");
    // The sign-out has to reach four places: memory, the secret store, the session file and the
    // device-link file.
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(store_->value(kRefreshTestService, "default"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_FALSE(std::filesystem::exists(app_->directories().local_data / link::kSessionFileName));
    EXPECT_NE(platform::log::capture_peek().find("WARN app::auth::token_refresh: Refresh endpoint returned 401, clearing "
                                                 "token"),
              std::string::npos);
    EXPECT_EQ(events(), 0u);
}

TEST_F(TokenRefreshTest, AChangeDuringTheRequestWins) {
    // A sign-out while the request is out: the 401 clears nothing a second time.
    sign_in(mint_jwt(kNow));
    // The callback runs on the server's side before the reply goes out, so the account reliably
    // changes between request and answer.
    server_.script(kRefreshPath, {Step(401).first([&] {
        // The fixture's runtime is occupied by the refresh awaiting this very reply, so the
        // sign-out runs on the global one.
        ASSERT_TRUE(platform::async::block_on(platform::async::Runtime::global(),
                                              auth_session::clear_session(app_, tokens_), tovalo::testing::kHangGuard));
    })});
    auto failed = refresh();
    ASSERT_FALSE(failed);
    // The account is compared again after the reply; a change turns the 401 into CONFLICT instead
    // of the usual AUTH_ERROR.
    EXPECT_EQ(failed.error().code(), "CONFLICT");
    EXPECT_EQ(failed.error().detail(), "Account changed while refreshing sign-in.");
    // The single removal is the one made by the sign-out in the callback.
    EXPECT_EQ(store_->calls(Op::Remove), 1u);

    // Another server selected while the request is out: the new token is dropped.
    const std::string kept = mint_jwt(kNow + 5);
    // The first half ended signed out, so a token is needed again.
    sign_in(kept);
    server_.script(kRefreshPath, {Step(200, tovalo::testing::auth_data_json(mint_jwt(kNow + 3600))).first([&] {
        state_->set_server_url("https://other.example.test");
    })});
    auto dropped = refresh();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().detail(), "Account changed while refreshing sign-in.");
    // The reply belongs to the server selected before, so its token must not replace the one held
    // now.
    EXPECT_EQ(token(), kept);
    EXPECT_EQ(events(), 0u);
}

TEST_F(TokenRefreshTest, WithoutTokenOrServerNothingIsSent) {
    auto no_token = refresh();
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error().code(), "AUTH_ERROR");
    EXPECT_EQ(no_token.error().detail(), "No app JWT found");
    sign_in(mint_jwt(kNow));
    // This state has never been given a server URL. With a token present, the missing server is
    // the only obstacle left.
    auto fresh_state = runtime::AppState::create(state_->http_client());
    auto other = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    other->manage(fresh_state);
    other->manage(tokens_);
    // The refresh helper is bound to app_, so the second handle needs its own call.
    auto no_server = platform::async::block_on(*rt_, refresh_with_dedup(other), tovalo::testing::kHangGuard);
    ASSERT_TRUE(no_server);
    ASSERT_FALSE(*no_server);
    EXPECT_EQ(no_server->error().code(), "NO_SERVER_REGION");
    // Asked without a path, so the check covers requests to any endpoint.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TokenRefreshTest, OverlappingRefreshesRunOneAfterTheOther) {
    rt_ = tovalo::testing::make_runtime();
    const std::string first = mint_jwt(kNow + 1000, "first");
    const std::string second = mint_jwt(kNow + 2000, "second");
    sign_in(mint_jwt(kNow));
    // The delay holds the first request open while the second refresh is started, which makes the
    // two overlap.
    server_.script(kRefreshPath, {Step(200, tovalo::testing::auth_data_json(first)).delayed(200ms),
                                  Step(200, tovalo::testing::auth_data_json(second))});
    auto a = tovalo::testing::start(*rt_, refresh_with_dedup(app_));
    auto b = tovalo::testing::start(*rt_, refresh_with_dedup(app_));
    ASSERT_TRUE(a.wait() && b.wait());
    EXPECT_TRUE(a.take());
    EXPECT_TRUE(b.take());
    const auto seen = server_.requests(kRefreshPath);
    ASSERT_EQ(seen.size(), 2u);
    // The second refresh is not merged into the first: it waits, then sends its own request.
    // Carrying the first reply's token shows that it reads the token after waiting; one read
    // earlier would be the original.
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + first);
    EXPECT_EQ(token(), second);
    // Both refreshes stored a token, so each emits its own event.
    EXPECT_EQ(events(), 2u);
}

} // namespace
} // namespace tovalo::auth
