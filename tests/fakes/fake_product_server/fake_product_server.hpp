// The product server (and Auth0's token endpoint) for tests, on the loopback
// HTTP test server: "/auth0/poll-status", "/auth0/finalize-login",
// "/api/auth0/refresh-app-token", "/api/auth/userinfo", "/api/auth/logout",
// "/oauth/token", the device routes "/api/devices/register" (201 "{}" unless
// scripted) and "/public/compatibility/check" (a compatible desktop unless
// scripted), and the relay WebSocket "/ws/device-link" on the same port
// (FakeRelay, fake_relay.hpp). Each route answers from its script (status, body, delay,
// dropped connection, held until the test releases it or for 10 s, longer than
// the client's sign-out limit), then from its default (the user info route
// answers the user below, the logout route an empty object); every request is recorded with its
// headers in order. The routes are served over TLS too, on a port of their
// own with a certificate made at start. "/oauth/token" checks PKCE against the challenge of the
// sign-in address the test hands over.
#pragma once

#include "fakes/fake_product_server/fake_relay.hpp"
#include "fakes/fake_product_server/tls_front.hpp"
#include "support/loopback_http_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::testing {

inline constexpr const char* kPollStatusPath = "/auth0/poll-status";
inline constexpr const char* kFinalizeLoginPath = "/auth0/finalize-login";
inline constexpr const char* kRefreshPath = "/api/auth0/refresh-app-token";
inline constexpr const char* kOAuthTokenPath = "/oauth/token";
inline constexpr const char* kUserInfoPath = "/api/auth/userinfo";
inline constexpr const char* kLogoutPath = "/api/auth/logout";
inline constexpr const char* kRegisterDevicePath = "/api/devices/register";
inline constexpr const char* kCompatibilityCheckPath = "/public/compatibility/check";

// "/api/system-prompts/defaults/{task_type}": the default system prompt of a
// task type ("video_analysis", "text_improvement", ...); unscripted, a 404.
std::string default_prompt_path(std::string_view task_type);
// A DefaultSystemPrompt as the server writes it, with `system_prompt` as its template.
std::string default_prompt_json(std::string_view task_type, std::string_view system_prompt);

// A compatibility answer that lets the desktop connect.
std::string compatible_desktop_json();

// An unsigned JWT ("alg": "none") whose payload holds `exp` and `sub`.
std::string mint_jwt(std::int64_t exp, std::string_view subject = "u1");

// A user as the server writes it.
std::string user_json(std::string_view id = "u1", std::string_view email = "ada@example.test");
// An AuthDataResponse with `token` and the user above.
std::string auth_data_json(std::string_view token);

class FakeProductServer {
public:
    struct Step {
        Step() = default;
        Step(int status_code, std::string text = {}) : status(status_code), body(std::move(text)) {}
        // Closes the connection without a byte.
        static Step dropped() {
            Step s;
            s.drop = true;
            return s;
        }
        Step& delayed(std::chrono::milliseconds d) {
            delay = d;
            return *this;
        }
        // Waits for release() before answering.
        Step& held() {
            hold = true;
            return *this;
        }
        // Runs `fn` on the server's thread before the answer is written.
        Step& first(std::function<void()> fn) {
            before = std::move(fn);
            return *this;
        }

        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
        bool drop = false;
        bool hold = false;
        std::function<void()> before;
    };

    FakeProductServer();
    ~FakeProductServer();

    std::string origin() const { return server_->origin(); }
    // "ws://127.0.0.1:<port>/ws/device-link", on the same port as the routes.
    std::string relay_url() const;
    FakeRelay& relay() { return *relay_; }
    // "127.0.0.1:<port>" of the plain server.
    std::string host_and_port() const;
    // "127.0.0.1:<port>" of the same routes over TLS, for a tenant domain, and
    // the certificate a client must trust for it.
    std::string tls_host_and_port() const;
    const std::string& certificate_pem() const { return tls_->certificate_pem(); }

    void script(const std::string& path, std::vector<Step> steps);
    // What the route answers once its script is used up.
    void set_default(const std::string& path, Step step);
    // Lets every held request go on; waits (bounded) until one is held first.
    bool wait_held(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
    void release();

    // The challenge of this sign-in address is what "/oauth/token" checks the verifier against.
    void expect_sign_in(const std::string& sign_in_address);

    std::vector<SeenRequest> requests(const std::string& path) const;
    std::vector<SeenRequest> requests() const { return server_->requests(); }

private:
    Reply answer(const SeenRequest& request);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::deque<Step>> scripts_;
    std::map<std::string, Step> defaults_;
    std::optional<std::string> challenge_;
    std::size_t held_ = 0;
    std::uint64_t releases_ = 0;
    // Outlives the server, whose connection threads serve its upgrades.
    std::unique_ptr<FakeRelay> relay_;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::unique_ptr<TlsFront> tls_;
};

} // namespace tovalo::testing
