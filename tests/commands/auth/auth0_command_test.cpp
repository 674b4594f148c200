// The browser sign-in as the page drives it, against the fake product server.
#include "commands/auth/auth0.hpp"

#include "auth/auth_session.hpp"
#include "auth/constants.hpp"
#include "auth/device_id_manager.hpp"
#include "commands/auth/auth_command_fixture.hpp"
#include "commands/auth/polling.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/percent.hpp"
#include "platform/net/http_client.hpp"
#include "runtime/app_state.hpp"
#include "runtime/auth0_state_store.hpp"
#include "support/async_runtime.hpp"
#include "support/refusing_port.hpp"
#include "utils/content/hashing.hpp"

#include <map>
#include <thread>

namespace tovalo::commands::auth::auth0 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovalo::testing::FakeProductServer;
using tovalo::testing::kOAuthTokenPath;
using tovalo::testing::kPollStatusPath;
using Step = FakeProductServer::Step;

// Only the length is used; the text itself is never sent or compared as a token.
constexpr std::string_view kCsrfLength = "0123456789abcdefghijkl"; // 22 characters

// The query pairs of an address, in order, decoded.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::string& address) {
    // Splits at '&' and then at the first '=', keeping order and repeats, so tests can check
    // positions as well as values. It also reads a form body when the caller puts a '?' in front.
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view q = std::string_view(address).substr(address.find('?') + 1);
    while (!q.empty()) {
        const auto amp = q.find('&');
        const auto pair = q.substr(0, amp);
        const auto eq = pair.find('=');
        std::string value(pair.substr(eq + 1));
        // Plus signs turn into spaces before the percent decoding. The other way round, an encoded
        // plus would be lost: "a+b%2Bc" must give "a b+c".
        for (char& c : value)
            if (c == '+') c = ' ';
        out.emplace_back(std::string(pair.substr(0, eq)), platform::encoding::percent_decode(value));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

// Drives the sign-in as two steps: start opens an attempt in the state's store and returns its id,
// and each poll with that id asks the server for progress. The helpers read the CSRF token out of
// the store so that the fake can answer as the real page flow would.
class SignInCommandTest : public AuthCommandTest {
protected:
    void SetUp() override {
        AuthCommandTest::SetUp();
        // The identity is cached for the whole process, so without this a test could see the one
        // made by an earlier test.
        tovalo::auth::device_id_manager::forget_cached_id_for_tests();
        // Generous bounds: on a loaded machine a loopback answer can take
        // seconds, and a bound it misses turns a poll into "pending". Only the
        // test of that very bound gets a short one.
        const std::string_view test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The choice hangs on the test's name as text. If that test is renamed, this string must
        // follow, or its held poll runs under the long bounds.
        auto http = platform::net::HttpClient::create(test == "NoConnectionOrNoAnswerInTimeIsPending"
                                                          ? platform::net::HttpClient::Options{1s, 2s}
                                                          : platform::net::HttpClient::Options{60s, 120s});
        ASSERT_TRUE(http);
        state_ = runtime::AppState::create(*http);
        // The two trailing slashes are deliberate input for every test here: addresses built from
        // the server must drop them, while the attempt and the session keep the text as selected.
        state_->set_server_url(server_.origin() + "//");
        shell_->manage(state_);
    }
    void TearDown() override {
        // Lets go of a reply that is still held when a failed assertion has ended a test early.
        server_.release();
        AuthCommandTest::TearDown();
    }

    // [address, pollingId]
    std::pair<std::string, std::string> start(json args = json::object()) {
        auto answer = call("start_auth0_login_flow", std::move(args));
        EXPECT_TRUE(answer.ok) << answer.json;
        // After a failed start the JSON is an error object without positions, so at(0) throws and
        // the test ends here.
        auto value = json_of(answer);
        return {value.at(0).get<std::string>(), value.at(1).get<std::string>()};
    }
    platform::shell::IpcAnswer poll(const std::string& id) {
        return call("check_auth_status_and_exchange_token", json{{"pollingId", id}});
    }
    std::string poll_status(const std::string& id) {
        auto answer = poll(id);
        EXPECT_TRUE(answer.ok) << answer.json;
        // A failed poll returns its error JSON, so the caller's comparison fails with the reason
        // in view.
        return answer.ok ? json_of(answer).at("status").get<std::string>() : answer.json;
    }
    std::string csrf_of(const std::string& id) {
        // Works only while the attempt exists. After a success or a newer start it is gone and
        // value() throws.
        return state_->auth0_state_store()->get_attempt(id).value().csrf_token;
    }
    // The CSRF token is looked up at the time of the call, so the body has to be built while this
    // attempt is still in the store.
    std::string ready_body(const std::string& id, std::string code = "authorization-code-1") {
        return json{{"status", "ready"}, {"authorizationCode", code}, {"csrfToken", csrf_of(id)}}.dump();
    }

    FakeProductServer server_;
    std::shared_ptr<runtime::AppState> state_;
    // Built from `server_`, which must stay declared above it because members are initialized in
    // declaration order. A test that needs another tenant puts a second scoped object on top.
    tovalo::auth::constants::ScopedAuth0SettingsForTests settings_{
        {server_.host_and_port(), "ClientIdOfThirtyTwoCharacters123", "https://api.test/", ""}};
};

TEST_F(SignInCommandTest, StartAnswersTheAddressWithItsPairsInOrder) {
    const auto [address, id] = start();
    // A match at position 0 makes this a prefix check. It also shows that the "//" of the selected
    // server became a single slash.
    EXPECT_EQ(address.rfind(server_.origin() + "/auth/auth0/initiate-login?pid=", 0), 0u) << address;
    EXPECT_EQ(id.size(), 36u);
    const auto pairs = pairs_of(address);
    std::vector<std::string> keys;
    for (const auto& [k, v] : pairs) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "csrf", "challenge", "challenge_method", "client_id", "audience",
                                              "scope", "redirect_uri"}));
    // Checked on the raw address, because pairs_of would turn both '+' and "%20" into the same
    // space.
    EXPECT_NE(address.find("&scope=openid+profile+email+offline_access&"), std::string::npos);
    EXPECT_EQ(pairs[0].second, id);
    const auto attempt = state_->auth0_state_store()->get_attempt(id).value();
    EXPECT_EQ(pairs[1].second, attempt.csrf_token);
    EXPECT_EQ(attempt.csrf_token.size(), kCsrfLength.size());
    // 43 characters is the shortest verifier that PKCE allows.
    EXPECT_EQ(attempt.pkce_verifier.size(), 43u);
    // The S256 challenge is recomputed from the stored verifier: SHA-256, then URL-safe base64
    // without padding. A mismatch would only show up at the token exchange, when the tenant
    // compares the two.
    EXPECT_EQ(pairs[2].second,
              platform::encoding::base64_encode(utils::content::sha256_digest(attempt.pkce_verifier),
                                             platform::encoding::Base64Alphabet::UrlSafe,
                                             platform::encoding::Base64Padding::Unpadded));
    EXPECT_EQ(pairs[3].second, "S256");
    EXPECT_EQ(pairs[4].second, "ClientIdOfThirtyTwoCharacters123");
    EXPECT_EQ(pairs[5].second, "https://api.test/");
    EXPECT_EQ(pairs[7].second, server_.origin() + "/auth/auth0/callback");
    // Kept exactly as selected, slashes included, unlike the trimmed redirect_uri above.
    EXPECT_EQ(attempt.server_url, server_.origin() + "//");

    // A hint adds "connection" last, unchanged; a second start ends the first.
    const auto [hinted, second] = start(json{{"providerHint", "google oauth2"}});
    EXPECT_EQ(pairs_of(hinted).back(), (std::pair<std::string, std::string>{"connection", "google oauth2"}));
    EXPECT_EQ(poll_status(id), "ended");
    // The second start replaced the first attempt, so the store holds one and not two.
    EXPECT_EQ(state_->auth0_state_store()->size(), 1u);
    // The local variable hides the method of the same name even in its own initializer, so
    // `this->` is needed to reach the method.
    const std::string log = this->log();
    EXPECT_NE(log.find("Starting Auth0 login flow with polling ID: " + second), std::string::npos);
    EXPECT_EQ(log.find(attempt.pkce_verifier), std::string::npos);
}

TEST_F(SignInCommandTest, StartWithoutAServerIsRefused) {
    // A state on which no server was ever set. It needs a shell of its own, because the fixture's
    // shell already manages a state with a server.
    auto other = runtime::AppState::create(state_->http_client());
    auto shell = tovalo::testing::FakeShell::create(dir_.path());
    shell->add_window("main");
    platform::shell::ShellHandlers handlers;
    handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
    shell->install_handlers(std::move(handlers));
    shell->manage(other);
    // Goes straight to the second shell, since the fixture's call helper would not reach it.
    auto answer = shell->call("main", "start_auth0_login_flow", platform::shell::IpcJsonBody{"{}"});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(json::parse(answer->json).at("code"), "NO_SERVER_REGION");
}

// One attempt is polled through all the replies, which works only because none of them claims or
// ends it. The ready replies run through the checks in order: code present, code length, CSRF
// present, CSRF length, CSRF equal. A code of 9 characters is refused while 10 pass, and a CSRF
// token of 15 bytes fails on length while a foreign one of 22 gets as far as the comparison.
TEST_F(SignInCommandTest, PollAnswersByTheServersAnswer) {
    const auto id = start().second;
    const struct {
        Step step;
        // "pending" covers replies after which the page may simply ask again, including 429 and
        // the 5xx cases. A 404 or a malformed reply is an error instead.
        std::string expected; // a status, else an error message
    } cases[] = {
        {Step(204), "pending"},
        {Step(429), "pending"},
        {Step(503), "pending"},
        {Step(500, "oops"), "pending"},
        {Step(200, R"({"status":"waiting","extra":1})"), "pending"},
        {Step(404), "Authentication error: Sign-in status request failed: HTTP 404 Not Found"},
        {Step(200, R"({"authorizationCode":"x"})"), "JSON error: Invalid sign-in response: missing field `status`"},
        {Step(200, R"({"status":"ready"})"), "Validation error: Authorization code missing"},
        {Step(200, R"({"status":"ready","authorizationCode":"123456789","csrfToken":"x"})"),
         "Validation error: Invalid authorization code length"},
        {Step(200, R"({"status":"ready","authorizationCode":"1234567890"})"), "Validation error: CSRF token missing"},
        {Step(200, R"({"status":"ready","authorizationCode":"1234567890","csrfToken":"fifteen-bytes.."})"),
         "Security error: Invalid CSRF token length"},
        {Step(200, R"({"status":"ready","authorizationCode":"1234567890","csrfToken":"another-token-of-22-ch"})"),
         "Security error: CSRF token mismatch"},
    };
    for (const auto& c : cases) {
        server_.script(kPollStatusPath, {c.step});
        auto answer = poll(id);
        if (c.expected == "pending") {
            ASSERT_TRUE(answer.ok) << answer.json;
            // The whole answer is compared, so the server's status word and its extra fields must
            // not reach the page.
            EXPECT_EQ(answer.json, R"({"status":"pending"})");
        } else {
            ASSERT_FALSE(answer.ok) << c.expected;
            EXPECT_EQ(json_of(answer).at("message"), c.expected);
        }
    }
    const auto seen = server_.requests(kPollStatusPath);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].target, std::string(kPollStatusPath) + "?pid=" + id);
    // The poll runs before there is a session, so it carries neither a token nor the device
    // identity, only the polling id.
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_FALSE(seen[0].header("X-Device-ID"));
    // Nothing was claimed: a later ready poll may still exchange.
    EXPECT_FALSE(state_->auth0_state_store()->get_attempt(id)->exchange_started);
}

TEST_F(SignInCommandTest, NoConnectionOrNoAnswerInTimeIsPending) {
    const auto id = start().second;
    // The answer waits until the poll has given up: only the client's 2 s bound
    // can end it.
    server_.script(kPollStatusPath, {Step(200, R"({"status":"ready"})").held()});
    // The held reply is a "ready" without a code, which would be an error if it arrived. "pending"
    // can therefore only come from the time bound.
    EXPECT_EQ(poll_status(id), "pending");
    EXPECT_TRUE(server_.wait_held(0ms)) << "the poll ended before the server answered";
    server_.release();

    // A server that is gone: the connection is refused.
    const tovalo::testing::RefusingLoopbackPort refusing;
    state_->set_server_url(refusing.origin());
    // A new attempt is needed, because one started under the other server would answer "ended"
    // once the selection changes. The start succeeds although nothing listens there, so it does
    // not depend on reaching the server.
    const auto other = start().second;
    EXPECT_EQ(poll_status(other), "pending");
}

TEST_F(SignInCommandTest, AReadyPollClaimsTheAttemptOnce) {
    // The tenant refuses the connection: the exchange fails after the claim.
    const auto [address, id] = start();
    // Hands the fake the address of this sign-in, from which it can check the PKCE verifier at the
    // exchange.
    server_.expect_sign_in(address);
    // A default instead of a script, so every poll would be told "ready". The "pending" further
    // down then comes from the claim and not from the server.
    server_.set_default(kPollStatusPath, Step(200, ready_body(id)));
    const tovalo::testing::RefusingLoopbackPort refusing_tenant;
    // Replaces the fixture's settings until the test ends, so the exchange goes to a port that
    // refuses it.
    tovalo::auth::constants::ScopedAuth0SettingsForTests refusing{
        {refusing_tenant.host_and_port(), "ClientIdOfThirtyTwoCharacters123", "https://api.test/", ""}};
    auto first = poll(id);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(json_of(first).at("code"), "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(json_of(first).at("message").get<std::string>().rfind("External service error: Token exchange failed: ", 0),
              0u)
        << first.json;
    // Claimed: later polls stay pending; a new start works normally.
    EXPECT_EQ(poll_status(id), "pending");
    // The failed exchange does not give the claim back, so the same authorization code is not sent
    // a second time.
    EXPECT_TRUE(state_->auth0_state_store()->get_attempt(id)->exchange_started);
    const auto next = start().second;
    EXPECT_EQ(poll_status(id), "ended");
    // The claim belongs to one attempt; a fresh one starts unclaimed.
    EXPECT_FALSE(state_->auth0_state_store()->get_attempt(next)->exchange_started);
    EXPECT_EQ(log().find(csrf_of(next)), std::string::npos);
}

TEST_F(SignInCommandTest, AWholeSignInOverTheFakes) {
    // The token exchange goes to the tenant over TLS, so the settings name the fake's TLS port and
    // carry its certificate.
    tovalo::auth::constants::ScopedAuth0SettingsForTests tls{
        {server_.tls_host_and_port(), "ClientIdOfThirtyTwoCharacters123", "https://api.test/", server_.certificate_pem()}};
    const auto [address, id] = start();
    // Taken now, because the attempt is removed when the sign-in succeeds and the token is needed
    // for the body and log checks below.
    const std::string csrf = csrf_of(id);
    server_.expect_sign_in(address);
    // Two replies in order: the first poll gets "waiting" and answers "pending", the second gets
    // the code and runs the sign-in to its end.
    server_.script(kPollStatusPath, {Step(200, R"({"status":"waiting"})"), Step(200, ready_body(id))});
    // There is no refresh token in this reply, which is why finalize-login must carry null for it.
    server_.script(kOAuthTokenPath, {Step(200, R"({"access_token":"auth0-access-value","id_token":"ignored","token_type":"Bearer"})")});
    const std::string app_token = tovalo::testing::mint_jwt(1'900'000'000);
    server_.script(tovalo::testing::kFinalizeLoginPath, {Step(200, tovalo::testing::auth_data_json(app_token))});

    EXPECT_EQ(poll_status(id), "pending");
    auto done = poll(id);
    ASSERT_TRUE(done.ok) << done.json;
    EXPECT_EQ(done.json, R"({"status":"signedIn","user":{"id":"u1","email":"ada@example.test","name":"Ada",)"
                         R"("role":"user","authProvider":"google"}})");

    auto rt = tovalo::testing::make_runtime();
    EXPECT_EQ(tovalo::testing::run(*rt, tokens_->get()), app_token);
    // Reads the raw store under its service and account names. Changing either would lose the
    // tokens of users who are already signed in.
    EXPECT_EQ(store_->value("app.tovalo.preview", "default"), app_token);
    auto session = tovalo::auth::auth_session::read_persisted_session(*shell_);
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->server_url, server_.origin() + "//");
    // The token's expiry counts seconds and the session keeps milliseconds: 1'900'000'000 becomes
    // 1'900'000'000'000.
    EXPECT_EQ((*session)->token_expires_at, 1'900'000'000'000);
    std::size_t events = 0;
    // The comparison adds 1 for each matching event, so listeners must have been told exactly
    // once.
    for (const auto& e : shell_->emitted()) events += e.event == "auth-token-refreshed";
    EXPECT_EQ(events, 1u);
    EXPECT_FALSE(state_->auth0_state_store()->get_attempt(id));

    const auto exchange = server_.requests(kOAuthTokenPath);
    ASSERT_EQ(exchange.size(), 1u); // exactly one exchange, PKCE verified by the fake
    EXPECT_FALSE(exchange[0].header("Authorization"));
    // The '?' in front lets pairs_of read the form body like a query.
    const auto form = pairs_of("?" + exchange[0].body);
    const std::map<std::string, std::string> fields(form.begin(), form.end());
    EXPECT_EQ(fields.at("grant_type"), "authorization_code");
    EXPECT_EQ(fields.at("code"), "authorization-code-1");
    EXPECT_EQ(fields.at("client_id"), "ClientIdOfThirtyTwoCharacters123");
    // OAuth requires the same redirect_uri here as in the authorization request, so both must be
    // built in the same way.
    EXPECT_EQ(fields.at("redirect_uri"), server_.origin() + "/auth/auth0/callback");
    // The desktop sends no client secret; the PKCE verifier ties the exchange to this attempt
    // instead.
    EXPECT_EQ(fields.count("client_secret"), 0u);

    const auto finalize = server_.requests(tovalo::testing::kFinalizeLoginPath);
    ASSERT_EQ(finalize.size(), 1u);
    // Comparing the full body fixes the field names and their order. The access token travels as
    // auth0_id_token, and the tenant's own id_token, "ignored", appears nowhere.
    EXPECT_EQ(finalize[0].body, R"({"auth0_id_token":"auth0-access-value","auth0_refresh_token":null,"device_id":")" +
                                    tovalo::auth::device_id_manager::get_or_create(*shell_).value() +
                                    R"(","login_handoff":{"polling_id":")" + id + R"(","csrf_token":")" + csrf + R"("}})");
    const std::string log = this->log();
    // None of the values that could be used to sign in may appear in the log, while the user's
    // address may.
    for (const auto& secret : {app_token, std::string("auth0-access-value"), csrf, std::string("authorization-code-1")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_NE(log.find("Auth0 login completed successfully for user: ada@example.test"), std::string::npos);
}

TEST_F(SignInCommandTest, ACancelDuringFinalizeLoginEndsThePoll) {
    tovalo::auth::constants::ScopedAuth0SettingsForTests tls{
        {server_.tls_host_and_port(), "ClientIdOfThirtyTwoCharacters123", "https://api.test/", server_.certificate_pem()}};
    const auto [address, id] = start();
    server_.expect_sign_in(address);
    server_.script(kPollStatusPath, {Step(200, ready_body(id))});
    server_.script(kOAuthTokenPath, {Step(200, R"({"access_token":"a","refresh_token":"r"})")});
    // Holding this reply keeps the poll inside finalize-login, which leaves a window for the
    // cancel. The reply itself is a full success, so only the cancel can keep its token from being
    // stored.
    server_.script(tovalo::testing::kFinalizeLoginPath,
                   {Step(200, tovalo::testing::auth_data_json(tovalo::testing::mint_jwt(1))).held()});
    std::optional<platform::shell::IpcAnswer> polled;
    // The poll blocks until the reply is released, so it needs its own thread. `polled` is written
    // there and read here only after the join, so it needs no lock.
    std::thread poller([&] { polled = poll(id); });
    // Generous: it returns once the request is held. Whatever happens, the
    // poller is released and joined before the test ends.
    const bool held = server_.wait_held(120000ms);
    EXPECT_TRUE(held) << "finalize-login never reached the server";
    // The cancel has to come before the release. In the other order the poll could finish the
    // sign-in first.
    if (held) EXPECT_TRUE(call("cancel_auth0_login_flow", json{{"pollingId", id}}).ok);
    server_.release();
    poller.join();
    // Leaves only after the join, because destroying a thread that is still joinable terminates
    // the program.
    if (!held) return;
    ASSERT_TRUE(polled && polled->ok) << (polled ? polled->json : "no answer");
    EXPECT_EQ(polled->json, R"({"status":"ended"})");
    auto rt = tovalo::testing::make_runtime();
    // The late success must leave nothing behind, neither a readable token nor an entry in the raw
    // store.
    EXPECT_EQ(tovalo::testing::run(*rt, tokens_->get()), std::nullopt);
    EXPECT_EQ(store_->size(), 0u);
    const auto finalize = server_.requests(tovalo::testing::kFinalizeLoginPath);
    ASSERT_EQ(finalize.size(), 1u);
    // The counterpart to the null in the whole sign-in: a refresh token given by the tenant is
    // passed on.
    EXPECT_NE(finalize[0].body.find(R"("auth0_refresh_token":"r")"), std::string::npos);
}

TEST_F(SignInCommandTest, CancelEndsTheAttempt) {
    const auto id = start().second;
    auto cancelled = call("cancel_auth0_login_flow", json{{"pollingId", id}});
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.json, "null");
    // A cancelled attempt answers "ended" and not an error, so a page that is still polling can
    // stop quietly.
    EXPECT_EQ(poll_status(id), "ended");
    EXPECT_NE(log().find("Auth0 login attempt canceled: " + id), std::string::npos);
    // Unknown ids are fine too.
    auto unknown = call("cancel_auth0_login_flow", json{{"pollingId", "nope"}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.json, "null");
    // Another server selected: the attempt has ended.
    const auto other = start().second;
    state_->set_server_url("http://127.0.0.1:1");
    // Nobody cancelled this attempt. It ended because the selected server is no longer the one it
    // was started under.
    EXPECT_EQ(poll_status(other), "ended");
}

} // namespace
} // namespace tovalo::commands::auth::auth0
