// The product server's relay WebSocket "/ws/device-link" for tests: it
// accepts the upgrade (on a connection the product server's HTTP port hands
// over, or over TLS on a port of its own with a certificate made at start),
// records every frame it receives (text, binary, close with its status,
// ping, pong) and every upgrade request, and plays what a test asks of the
// latest connection: send text or a ping, a relay request or an error
// frame, close, go silent (stop reading, so nothing is answered and the
// client's writes back up) or drop the connection without a close frame.
// The desktop's "rpc.response" frames are collected as they come.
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
    void session_ended();
    void tls_accept_loop();

    friend struct Session;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RelayFrame> frames_;
    std::vector<SeenRequest> upgrades_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::size_t live_ = 0;
    std::size_t ended_ = 0;
    bool stopping_ = false;

    std::string tls_certificate_pem_;
    struct TlsListener;
    std::unique_ptr<TlsListener> tls_;
};

} // namespace tovalo::testing
