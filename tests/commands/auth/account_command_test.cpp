// "get_user_info_with_app_jwt" and "logout_auth0" as the page calls them,
// against the fake product server, with the limits on the manual clock.
#include "commands/auth/account.hpp"

#include "auth/device_link/session_persistence.hpp"
#include "commands/auth/account_fixture.hpp"
#include "runtime/auth0_state_store.hpp"
#include "services/device_link_client/client.hpp"
#include "support/refusing_port.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

namespace tovalo::commands::auth::account_testing {
namespace {

namespace fs = std::filesystem;
using tovalo::testing::kLogoutPath;
using tovalo::testing::kRefreshPath;
using tovalo::testing::kUserInfoPath;

// The expected answer of a fetch whose user-info reply is not scripted. It is compared as a whole
// string, so the order and spelling of the fields count. It also serves as a message prefix,
// because message_of gives the raw JSON of a successful call.
constexpr std::string_view kAda = R"({"id":"u1","email":"ada@example.test","name":"Ada","role":"user","authProvider":"google"})";

// Takes the place of the device link client so that a sign-out can be seen ending the link without
// any transport. Only shutdown leaves a trace; the other calls give fixed, successful answers.
class AccountLinkRecorder final : public services::device_link_client::DeviceLinkClient {
public:
    void set_server_url(std::string) override {}
    std::string server_url() const override { return {}; }
    bool is_connected() const override { return true; }
    bool transport_is_stale(std::chrono::milliseconds) const override { return false; }
    platform::async::Task<std::uint64_t> disconnect_transport() override { co_return 1; }
    platform::async::Task<void> shutdown() override {
        ++shutdowns;
        co_return;
    }
    Result<void> admit_event_with_transport_recovery(std::string_view, const nlohmann::json&, bool) override {
        return {};
    }
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override { co_return Result<void>{}; }
    // Atomic because the coroutine may add to it on a runtime thread while the test thread reads
    // or resets it.
    std::atomic<int> shutdowns{0};
};

// The names among `wanted` in the order the request carried them.
std::vector<std::string> header_order(const tovalo::testing::SeenRequest& request,
                                      const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers) {
        for (const auto& w : wanted) {
            // Names match whatever their letter case, as HTTP header names do.
            if (std::ranges::equal(name, w, [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                // The name is kept as the request spelled it, not as `w` does. Comparing the
                // result with the wanted list therefore checks order, letter case and repeats
                // together: "x-title" comes back as "x-title" and differs from "X-Title".
                out.push_back(name);
            }
        }
    }
    return out;
}

class UserInfoCommandTest : public AccountCommandTest {};

TEST_F(UserInfoCommandTest, TheRequestCarriesTheTokenTheBindingAndTheProductInThisOrder) {
    const std::string token = fresh_token();
    sign_in(token);
    auto answer = call("get_user_info_with_app_jwt");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, kAda);

    const auto seen = server_.requests(kUserInfoPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, kUserInfoPath);
    const std::vector<std::string> names{"Authorization", "X-Device-ID", "X-Token-Binding", "HTTP-Referer", "X-Title"};
    // The same list is filter and expectation, so a missing, repeated or reordered header makes
    // the two differ. Headers outside the list are ignored.
    EXPECT_EQ(header_order(seen[0], names), names);
    // Asking after the call must give the identity the command used. An identity made anew on each
    // call would fail both header checks below.
    auto device_id = tovalo::auth::device_id_manager::get_or_create(*shell_);
    ASSERT_TRUE(device_id);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(seen[0].header("X-Device-ID"), *device_id);
    EXPECT_EQ(seen[0].header("X-Token-Binding"), *device_id);
    EXPECT_EQ(seen[0].header("HTTP-Referer"), "https://tovalo.app");
    EXPECT_EQ(seen[0].header("X-Title"), "Tovalo Desktop");
    // The token has an hour left on the manual clock, so nothing may be refreshed ahead of the
    // fetch.
    EXPECT_EQ(requests_to(kRefreshPath), 0u);
    EXPECT_EQ(log().find(token), std::string::npos);
}

// Each case scripts the replies and states how many requests they may cause, which is what exposes
// an extra retry. For "refused twice" the path is 401, refresh 200, then 401 again: two fetches,
// one refresh, and an AUTH_ERROR instead of a second round. A 500, a dropped connection or an
// unreadable body ends after one fetch with no refresh.
TEST_F(UserInfoCommandTest, OnlyARefusedTokenIsRefreshedAndAskedForOnceMore) {
    struct Case {
        std::string name;
        std::vector<Step> user_info;
        std::vector<Step> refresh;
        std::string code; // "(ok)" for the user
        // Only the start is compared, since the transport's or the parser's own wording follows
        // the prefix in some cases.
        std::string message_start;
        std::size_t fetches;
        std::size_t refreshes;
    };
    // The manual clock stands still, so both tokens get the same expiry. The different subject is
    // what tells the renewed one from the signed-in one.
    const std::string renewed = fresh_token("u1-renewed");
    const std::vector<Case> cases{
        {"refused, refreshed, fetched", {Step(401, "expired"), Step(200, tovalo::testing::user_json())},
         {Step(200, tovalo::testing::auth_data_json(renewed))}, "(ok)", std::string(kAda), 2, 1},
        {"refused, refresh fails", {Step(401, "expired")}, {Step(500, "down")}, "EXTERNAL_SERVICE_ERROR",
         "External service error: Token refresh failed: down", 1, 1},
        {"refused twice", {Step(401, "expired"), Step(401, "still")},
         {Step(200, tovalo::testing::auth_data_json(renewed))}, "AUTH_ERROR",
         "Authentication error: Authentication required. Token may need refresh.", 2, 1},
        {"server error", {Step(500, "boom")}, {}, "SERVER_PROXY_ERROR", "Server proxy error: Server error: boom", 1, 0},
        {"no network", {Step::dropped()}, {}, "HTTP_ERROR", "HTTP client error: ", 1, 0},
        {"not a user", {Step(200, R"({"id":"u1"})")}, {}, "SERVER_PROXY_ERROR",
         "Server proxy error: Failed to parse user info response: ", 1, 0},
        {"not JSON", {Step(200, "<html>")}, {}, "SERVER_PROXY_ERROR",
         "Server proxy error: Failed to parse user info response: ", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = fresh_token();
        // A case with a refresh may leave another token stored, so each case signs in again and
        // starts from a token it knows.
        sign_in(token);
        // The fake keeps its requests over the whole loop. Counting from here gives the requests
        // of this case alone.
        const std::size_t fetches_before = requests_to(kUserInfoPath);
        const std::size_t refreshes_before = requests_to(kRefreshPath);
        server_.script(kUserInfoPath, c.user_info);
        server_.script(kRefreshPath, c.refresh);
        auto answer = call("get_user_info_with_app_jwt");
        EXPECT_EQ(code_of(answer), c.code) << answer.json;
        EXPECT_TRUE(message_of(answer).starts_with(c.message_start)) << message_of(answer);
        EXPECT_EQ(requests_to(kUserInfoPath) - fetches_before, c.fetches);
        EXPECT_EQ(requests_to(kRefreshPath) - refreshes_before, c.refreshes);
        // Two fetches alone would not show that the refresh was used. The second one must carry
        // the renewed token.
        if (c.refreshes == 1 && c.fetches == 2) {
            EXPECT_EQ(server_.requests(kUserInfoPath).back().header("Authorization"), "Bearer " + renewed);
        }
        // A refused fetch clears nothing by itself.
        if (c.refreshes == 0) EXPECT_EQ(token_now(), token);
    }
}

TEST_F(UserInfoCommandTest, AFetchPastTenSecondsIsANetworkError) {
    sign_in(fresh_token());
    // The reply is good but held back, so the only thing that can end the call is the limit.
    server_.script(kUserInfoPath, {Step(200, tovalo::testing::user_json()).held()});
    auto& global = platform::async::Runtime::global();
    // Read before the call starts, so that one sleeper more than this means the command's limit is
    // now waiting on the clock.
    const std::size_t asleep_before = global.manual_sleepers();
    auto answer = call_async("get_user_info_with_app_jwt");
    ASSERT_TRUE(server_.wait_held(10000ms));
    // The clock moves only once the limit is asleep. Moved earlier, the 9 s would pass before the
    // wait began and the limit would still have its full length to run.
    tovalo::testing::advance_when_asleep(global, *clock_, asleep_before + 1, 9s);
    // After 9 s the call must still be waiting. The next second makes 10 s and ends it, which pins
    // the limit from both sides.
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    clock_->advance(1s);
    auto result = answer.get();
    // Released only after the result is in, so the held reply cannot have produced it.
    server_.release();
    EXPECT_EQ(code_of(result), "NETWORK_ERROR");
    EXPECT_EQ(message_of(result), "Network error: Timeout fetching user info from server");
    EXPECT_NE(log().find("Timeout fetching user info from server"), std::string::npos);
    EXPECT_EQ(requests_to(kRefreshPath), 0u);
}

TEST_F(UserInfoCommandTest, AnEmptySlotFailsWithoutARefresh) {
    sign_in(fresh_token());
    // The token stays stored and valid, so the error comes from the empty slot and not from a
    // missing sign-in.
    slot_->set(nullptr);
    auto answer = call("get_user_info_with_app_jwt");
    EXPECT_EQ(code_of(answer), "INITIALIZATION_ERROR");
    EXPECT_EQ(message_of(answer), "Initialization error: Server proxy client not available");
    EXPECT_EQ(requests_to(kRefreshPath), 0u);
    EXPECT_NE(log().find("ServerProxyClient not available"), std::string::npos);
}

class SignOutCommandTest : public AccountCommandTest {
protected:
    void SetUp() override {
        AccountCommandTest::SetUp();
        // Registered under the interface named here, not under the recorder type that would be
        // deduced from `link_`.
        shell_->manage<services::device_link_client::DeviceLinkClient>(link_);
    }
    // Everything a signed-in desktop keeps besides the token.
    void leave_local_state() {
        // Called for its effect: it leaves the device_id file that the sign-out has to remove.
        ASSERT_TRUE(tovalo::auth::device_id_manager::get_or_create(*shell_));
        auto link_file = tovalo::auth::device_link::session_persistence::session_file_path(*shell_);
        ASSERT_TRUE(link_file);
        // The content does not matter, since the checks only ask whether the file exists.
        std::ofstream(*link_file) << "{}";
        // A pending sign-in attempt, so that an empty attempt store afterwards proves something.
        state_->auth0_state_store()->store_attempt("polling-1", "verifier", "csrf", server_.origin());
    }
    fs::path data(std::string_view name) const { return shell_->directories().local_data / std::string(name); }
    void expect_everything_cleared() {
        EXPECT_EQ(token_now(), std::nullopt);
        // Looks into the raw store as well, so a token left there under another key is noticed
        // too.
        EXPECT_EQ(store_->size(), 0u);
        for (const char* name : {"auth_session.json", "device_link_session.json", "device_id"}) {
            EXPECT_FALSE(fs::exists(data(name))) << name;
        }
        EXPECT_TRUE(state_->auth0_state_store()->empty());
        // Exactly one shutdown is expected, so a test that signs out more than once must reset the
        // count in between.
        EXPECT_EQ(link_->shutdowns.load(), 1);
    }
    // The provider's logout address for a server at this origin.
    std::string logout_address(std::string origin) const {
        std::string encoded;
        // Encoding ':' and '/' is enough for a plain origin and this path: "h:80/x" becomes
        // "h%3A80%2Fx". An origin with other reserved characters would need more. The host and
        // client id in the result repeat the fixture's settings and must change with them.
        for (const char c : origin + "/auth/auth0/logged-out") {
            if (c == ':') encoded += "%3A";
            else if (c == '/') encoded += "%2F";
            else encoded += c;
        }
        return "https://tenant.auth.test/v2/logout?client_id=ClientIdOfThirtyTwoCharacters123&returnTo=" + encoded;
    }

    std::shared_ptr<AccountLinkRecorder> link_ = std::make_shared<AccountLinkRecorder>();
};

TEST_F(SignOutCommandTest, WithATokenTheServerHearsOnceAndNothingLocalIsLeft) {
    // Trailing slashes go before each path is put on.
    state_->set_server_url(server_.origin() + "//");
    const std::string token = fresh_token();
    sign_in(token);
    leave_local_state();
    // Read before the sign-out, which deletes the identity. Asked for afterwards, it would be a
    // new one and the header check would compare the wrong value.
    auto device_id = tovalo::auth::device_id_manager::get_or_create(*shell_);
    ASSERT_TRUE(device_id);

    auto answer = call("logout_auth0");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");

    const auto seen = server_.requests(kLogoutPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, kLogoutPath);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(header_order(seen[0], {"Authorization", "x-device-id"}),
              (std::vector<std::string>{"Authorization", "x-device-id"}));
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(seen[0].header("x-device-id"), *device_id);
    EXPECT_EQ(seen[0].header("X-Token-Binding"), std::nullopt);
    EXPECT_EQ(seen[0].header("HTTP-Referer"), std::nullopt);
    EXPECT_EQ(seen[0].header("X-Title"), std::nullopt);
    // Counts requests to every path, so the sign-out may call nothing besides the logout endpoint.
    EXPECT_EQ(server_.requests().size(), 1u);

    expect_everything_cleared();
    const auto opened = shell_->opened_urls();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], logout_address(server_.origin()));
    // One '?' and one '&' belong to the two parameters. Any more would mean that the return
    // address was not encoded and could be read as further parameters.
    EXPECT_EQ(std::ranges::count(opened[0], '?'), 1);
    EXPECT_EQ(std::ranges::count(opened[0], '&'), 1);
    EXPECT_NE(log().find("Successfully called server logout endpoint"), std::string::npos);
    EXPECT_NE(log().find("Auth0 logout initiated"), std::string::npos);
    EXPECT_EQ(log().find(token), std::string::npos);

    // The next sign-in runs under a new device identity.
    auto next = tovalo::auth::device_id_manager::get_or_create(*shell_);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *device_id);
}

TEST_F(SignOutCommandTest, AServerThatFailsOrIsSlowOrGoneOnlyCostsAWarning) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        // Set when the fake holds the reply and the 3 s limit has to run out on the manual clock.
        bool held;
        std::string warning;
    };
    const tovalo::testing::RefusingLoopbackPort refusing;
    const std::vector<Case> cases{
        {"server error", [&] { server_.script(kLogoutPath, {Step(500, "boom")}); }, false,
         "Server logout endpoint returned non-success status: 500"},
        {"unreachable", [&] { state_->set_server_url(refusing.origin()); }, false, "Failed to call server logout endpoint: "},
        {"slow", [] {}, true, "Failed to call server logout endpoint: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the "unreachable" case, which points the state at a refusing port.
        state_->set_server_url(server_.origin());
        link_->shutdowns = 0;
        // Each case reads only its own records.
        (void)platform::log::capture_drain();
        sign_in(fresh_token());
        // The sign-out of the previous case removed all of this, so it is laid out again.
        // Otherwise the checks at the end would pass without anything having been cleared.
        leave_local_state();
        // Runs after sign_in, which writes the selected server into the session, so the session
        // names the fake in every case.
        c.arrange();
        const auto answer = c.held ? answer_after_limit("logout_auth0", kLogoutPath, 3s) : call("logout_auth0");
        EXPECT_EQ(answer.json, "null");
        EXPECT_NE(log().find(c.warning), std::string::npos) << log();
        expect_everything_cleared();
    }
}

TEST_F(SignOutCommandTest, WithoutATokenNoRequestIsSentAndAnOpenerFailureIsOnlyLogged) {
    leave_local_state();
    // The opener fails although the local sign-out works, so the command must still answer "null"
    // and leave only a log line.
    shell_->fail_opening_urls(AppError::shell_error("no browser"));
    auto answer = call("logout_auth0");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_TRUE(server_.requests().empty());
    expect_everything_cleared();
    // The fake shell lists the address even though opening it failed, which shows that the attempt
    // was made.
    EXPECT_EQ(shell_->opened_urls(), std::vector<std::string>{logout_address(server_.origin())});
    EXPECT_NE(log().find("Local logout completed, but the Auth0 logout page could not be opened: "), std::string::npos);
}

class SignOutWithoutServerTest : public SignOutCommandTest {
protected:
    // SetUp reads the flag and runs after the constructor, so clearing it in a test body would
    // come too late.
    SignOutWithoutServerTest() { select_server_ = false; }
};

// With a token but no server the command fails before it touches the session. Token, files and
// device link stay as they were, so the user is still signed in.
TEST_F(SignOutWithoutServerTest, ATokenWithoutASelectedServerKeepsTheSession) {
    const std::string token = fresh_token();
    sign_in(token);
    leave_local_state();
    auto answer = call("logout_auth0");
    EXPECT_EQ(code_of(answer), "NO_SERVER_REGION") << answer.json;
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(token_now(), token);
    for (const char* name : {"auth_session.json", "device_link_session.json", "device_id"}) {
        EXPECT_TRUE(fs::exists(data(name))) << name;
    }
    EXPECT_EQ(link_->shutdowns.load(), 0);
    EXPECT_TRUE(shell_->opened_urls().empty());
    // Only the pending sign-in attempts are gone.
    EXPECT_TRUE(state_->auth0_state_store()->empty());
}

TEST(AuthLogoutAddressTest, TheReturnAddressIsEncodedWholeAndJoinedWithOneSlash) {
    tovalo::auth::constants::ScopedAuth0SettingsForTests settings{{"t.example", "Id1", "https://api.test/", ""}};
    // No slash, one slash and two slashes at the end must all give the same address.
    for (const std::string server : {"https://a.test", "https://a.test/", "https://a.test//"}) {
        EXPECT_EQ(auth0::auth0_logged_out_url(server), "https://a.test/auth/auth0/logged-out");
        EXPECT_EQ(auth0::auth0_logout_url(server),
                  "https://t.example/v2/logout?client_id=Id1&returnTo=https%3A%2F%2Fa.test%2Fauth%2Fauth0%2Flogged-out");
    }
    // Only letters, digits and "-._~" stay as they are.
    EXPECT_EQ(auth0::auth0_logout_url("http://h.test/x y*~+é"),
              "https://t.example/v2/logout?client_id=Id1&returnTo=http%3A%2F%2Fh.test%2Fx%20y%2A~%2B%C3%A9%2Fauth%2Fauth0%2F"
              "logged-out");
}

} // namespace
} // namespace tovalo::commands::auth::account_testing
