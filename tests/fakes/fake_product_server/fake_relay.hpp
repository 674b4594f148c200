// The product server's relay WebSocket "/ws/device-link" for tests: it
// accepts the upgrade (on a connection the product server's HTTP port hands
// over, or over TLS on a port of its own with a certificate made at start),
// records every frame it receives (text, binary, close with its status,
// ping, pong) and every upgrade request, and plays what a test asks of the
// latest connection: send text or a ping, a relay request or an error
// frame, close, go silent (stop reading, so nothing is answered and the
// client's writes back up) or drop the connection without a close frame.
// The desktop's "rpc.response" frames are collected as they come.
//
// As the real relay does, it can refuse an upgrade without the desktop's
// headers (require_upgrade_headers) and answers the first frame of each
// connection once serve_registrations (or script_registrations) was called;
// that frame must be "register" with "relayProtocolVersion" "1.7"
// (else the connection is closed with 1008): by default with "registered"
// and fresh credentials, or as script_registrations says ("resumed", an
// "error" frame, or nothing at all).
#pragma once

#include "fakes/fake_product_server/tls_front.hpp"
#include "support/loopback_http_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::testing {

inline constexpr const char* kDeviceLinkPath = "/ws/device-link";

struct RelayFrame {
    enum class Kind { Text, Binary, Close, Ping, Pong };
    Kind kind = Kind::Text;
    // The message, the control frame's payload, or the close reason.
    std::string data;
    // A close frame's status; none when it carried none.
    std::optional<std::uint16_t> close_code;
};

// One "rpc.request" as a mobile client sends it through the relay. Members
// left empty (the optional ones) are left out of the frame.
struct RelayRpcRequest {
    std::string client_id = "phone-1";
    std::optional<std::string> user_id;
    std::string id;
    std::string method;
    nlohmann::json params = nlohmann::json::object();
    std::optional<std::string> idempotency_key;
    std::optional<std::string> traceparent;
    std::optional<std::string> tracestate;
};

// {"type":"rpc.request","payload":{...}}.
std::string rpc_request_frame(const RelayRpcRequest& request);
// {"type":"error","message","code"}; no "code" member when none is given.
std::string error_frame(const std::string& message, const std::optional<std::string>& code);

// How the relay answers one "register".
struct RegistrationAnswer {
    enum class Kind { Registered, Resumed, Error, Nothing };
    Kind kind = Kind::Registered;
    // Registered: left out when empty; Resumed: the session resumed.
    std::string session_id = "relay-session-1";
    std::string resume_token = "resume-token-1";
    std::string expires_at = "2030-01-01T00:00:00Z";
    std::string relay_instance_id = "relay-a";
    // Error.
    std::string message;
    std::optional<std::string> code;

    static RegistrationAnswer registered(std::string session_id, std::string resume_token) {
        RegistrationAnswer a;
        a.session_id = std::move(session_id);
        a.resume_token = std::move(resume_token);
        return a;
    }
    static RegistrationAnswer resumed(std::string session_id) {
        RegistrationAnswer a;
        a.kind = Kind::Resumed;
        a.session_id = std::move(session_id);
        return a;
    }
    static RegistrationAnswer error(std::string message, std::optional<std::string> code = std::nullopt) {
        RegistrationAnswer a;
        a.kind = Kind::Error;
        a.message = std::move(message);
        a.code = std::move(code);
        return a;
    }
    static RegistrationAnswer nothing() {
        RegistrationAnswer a;
        a.kind = Kind::Nothing;
        return a;
    }
};

// The frame of an answer; empty for Nothing.
std::string registration_answer_frame(const RegistrationAnswer& answer);

class FakeRelay {
public:
    FakeRelay();
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    // Serves one upgraded connection on the calling thread until it ends or
    // the relay stops. `socket` stays the caller's (the relay uses a copy).
    void serve_upgrade(int socket, const SeenRequest& request);

    // Listens for wss on 127.0.0.1 with a certificate as `certificate`
    // describes; "wss://127.0.0.1:<port>/ws/device-link".
    std::string start_tls(const TlsCertificateSpec& certificate = {});
    const std::string& tls_certificate_pem() const { return tls_certificate_pem_; }

    // ---- the relay's own checks ----
    // Upgrades without "Authorization" "Bearer <token>", "X-Device-ID" and
    // "X-Token-Binding" both <device_id>, and "X-Client-Type" "desktop" are
    // answered 401 (and recorded among the upgrades).
    void require_upgrade_headers(std::string token, std::string device_id);
    // 401 for a refused upgrade, none to accept it.
    std::optional<int> upgrade_refusal(const SeenRequest& request) const;
    // From now on each connection's first frame must be "register", and is
    // answered "registered" with "relay-session-<n>" and "resume-token-<n>".
    void serve_registrations();
    // The answers of the next registrations, in order; then the default.
    void script_registrations(std::vector<RegistrationAnswer> answers);
    void record_refused_upgrade(SeenRequest request) { record_upgrade(std::move(request)); }
    // The "register" payloads received, in order.
    std::vector<nlohmann::json> registrations() const;
    bool wait_for_registrations(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
    // When each accepted upgrade came (steady clock).
    std::vector<std::chrono::steady_clock::time_point> connection_times() const;

    // ---- what came in ----
    std::vector<RelayFrame> frames() const;
    // The text frames alone, in order.
    std::vector<std::string> texts() const;
    std::vector<SeenRequest> upgrades() const;
    std::size_t connections() const;
    // Waits (real time) until `ready` holds for the frames received so far.
    bool wait_for(const std::function<bool(const std::vector<RelayFrame>&)>& ready,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
    // Waits until the latest connection has ended (its socket closed).
    bool wait_for_disconnect(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
    // The payloads of the "rpc.response" frames received, in order.
    std::vector<nlohmann::json> rpc_responses() const;
    bool wait_for_rpc_responses(std::size_t count,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

    // ---- what the latest connection does ----
    void send_text(std::string text);
    void send_ping(std::string payload = {});
    void send_rpc_request(const RelayRpcRequest& request);
    void send_error(const std::string& message, const std::optional<std::string>& code);
    void close(std::optional<std::uint16_t> code = std::nullopt);
    void go_silent();
    void drop();

    // Ends every connection and waits for them; the destructor does it too.
    void stop();

    struct Session;

private:
    std::shared_ptr<Session> latest() const;
    void add_session(const std::shared_ptr<Session>& session);
    void record(RelayFrame frame);
    void record_upgrade(SeenRequest request);
    // What the connection answers to its first frame (empty: nothing); none
    // closes it (1008).
    std::optional<std::string> answer_first_frame(const std::string& text);
    void session_ended();
    void tls_accept_loop();

    friend struct Session;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RelayFrame> frames_;
    std::vector<SeenRequest> upgrades_;
    std::vector<std::chrono::steady_clock::time_point> connection_times_;
    std::optional<std::pair<std::string, std::string>> required_headers_;
    std::vector<RegistrationAnswer> registration_script_;
    bool serve_registrations_ = false;
    std::vector<nlohmann::json> registrations_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::size_t live_ = 0;
    std::size_t ended_ = 0;
    bool stopping_ = false;

    std::string tls_certificate_pem_;
    struct TlsListener;
    std::unique_ptr<TlsListener> tls_;
};

} // namespace tovalo::testing
