/*
 * Runs the server side of WebSocket connections and shares what they receive with the test's
 * threads. Each connection is a Session with its own io_context and thread: serve_upgrade drives a
 * plain one on the caller's thread, while tls_accept_loop starts a thread for each TLS one.
 * Incoming frames pass from on_read or the control callback through record into lists guarded by
 * mutex_, and changed_ wakes the waiting calls. Outgoing actions travel the other way: a public
 * call finds the newest live session, posts to its io_context, and the session's outbox writes one
 * frame at a time.
 */
#include "fakes/fake_product_server/fake_relay.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <stdexcept>
#include <variant>

namespace tovalo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One connection, run on a thread of its own (the HTTP server's connection
// thread, or one the TLS listener starts) by its private io_context. Every
// member below the constructor is touched on that thread only, except what
// the public calls post to it.
struct FakeRelay::Session : std::enable_shared_from_this<FakeRelay::Session> {
    // The work guard keeps io.run() from returning while no operation is pending, as after
    // silence(); finish() has to reset it before the thread can end.
    explicit Session(FakeRelay& owner) : relay(owner), work(asio::make_work_guard(io)) {}
    virtual ~Session() = default;

    // Blocks until finish() has reset the work guard and the remaining handlers have run.
    // session_ended() comes last, so a connection counts as ended only when none of its handlers
    // can run any more.
    void run() {
        io.run();
        ended = true;
        relay.session_ended();
    }
    // A function that captures its own session keeps that session alive until it has run, so this
    // is used just before run(), which is sure to execute it.
    void post(std::function<void()> fn) { asio::post(io, std::move(fn)); }
    // For calls from other threads: a call queued after the connection ended
    // must not keep it (and its io_context) alive.
    void post_weak(std::function<void(Session&)> fn) {
        // The weak pointer is turned into a strong one only when the function runs, on the
        // session's thread; if the session is gone by then, the call does nothing.
        asio::post(io, [weak = weak_from_this(), fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
        });
    }

    void record(RelayFrame frame) { relay.record(std::move(frame)); }
    std::optional<std::string> answer_first_frame(const std::string& text) { return relay.answer_first_frame(text); }
    void record_upgrade(SeenRequest request) { relay.record_upgrade(std::move(request)); }

    // The variant's type picks the frame: a string is sent as text, ping_data as a ping, and an
    // optional status as a close, where an empty optional means a close frame without a status.
    virtual void send(std::variant<std::string, websocket::ping_data, std::optional<std::uint16_t>> what) = 0;
    virtual void silence() = 0;
    virtual void finish() = 0;

    FakeRelay& relay;
    // Declared before the work guard, which is built from it. As a base class member it also
    // outlives the derived class's stream, whose socket needs it when destroyed.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<bool> ended{false};
};

namespace {

using Outgoing = std::variant<std::string, websocket::ping_data, std::optional<std::uint16_t>>;

http::request<http::empty_body> to_beast_request(const SeenRequest& seen) {
    http::request<http::empty_body> request;
    request.method_string(seen.method);
    request.target(seen.target);
    request.version(11);
    // insert adds a field even when the name is already there, where set would replace it, so
    // repeated headers survive.
    for (const auto& [name, value] : seen.headers) request.insert(name, value);
    return request;
}

SeenRequest from_beast_request(const http::request<http::empty_body>& request) {
    SeenRequest seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return seen;
}

template <class Next>
class StreamSession final : public FakeRelay::Session {
public:
    // The extra arguments go to the stream after the io_context: none for a plain socket, the TLS
    // context for a TLS stream.
    template <class... Args>
    explicit StreamSession(FakeRelay& relay, Args&&... args) : Session(relay), ws_(io, std::forward<Args>(args)...) {
        // Beast calls this from inside a read, so pings and pongs are recorded only while a read
        // is pending. Beast answers the pings itself. The callback can hold a bare this because it
        // lives in ws_, a member of the same object.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) return;  // recorded when the read ends
            RelayFrame frame;
            frame.kind = kind == websocket::frame_type::ping ? RelayFrame::Kind::Ping : RelayFrame::Kind::Pong;
            frame.data = std::string(payload);
            record(std::move(frame));
        });
    }

    websocket::stream<Next>& ws() { return ws_; }

    // Finishes the handshake for a request that was already read. The request is taken by value,
    // so read_upgrade_and_accept can pass request_ itself without assigning the member to itself.
    void accept(http::request<http::empty_body> request) {
        request_ = std::move(request);
        ws_.async_accept(request_, [self = shared(), this](beast::error_code ec) {
            if (ec) return finish();
            // The client may have its answer before this handler runs, and a
            // test may already have queued frames: they go out from now on,
            // as a write while the handshake ends would share its lock.
            accepted_ = true;
            // From here on one read is always pending until the connection ends or goes silent.
            // pump() then sends whatever was queued while accepted_ was still false.
            read_next();
            pump();
        });
    }

    // Reads the upgrade request itself (behind TLS), records it and accepts.
    void read_upgrade_and_accept() {
        http::async_read(ws_.next_layer(), upgrade_buffer_, request_,
                         [self = shared(), this](beast::error_code ec, std::size_t) {
                             if (ec) return finish();
                             // Recorded before the upgrade is answered, so a client that has its
                             // answer finds the request already in the list.
                             record_upgrade(from_beast_request(request_));
                             accept(std::move(request_));
                         });
    }

    void send(Outgoing what) override {
        // Queued frames leave in the order of the calls, so a close requested after two texts goes
        // out after both.
        outbox_.push_back(std::move(what));
        pump();
    }

    void silence() override {
        // Set before the cancel, so that on_read sees it and returns without finish(). The socket
        // then stays open, and the work guard keeps the thread waiting until finish() is called.
        silent_ = true;
        beast::error_code ignored;
        // Ends the pending read; nothing is read (or answered) from now on.
        beast::get_lowest_layer(ws_).cancel(ignored);
    }

    // Cuts the connection at the TCP level, with no WebSocket close frame and no TLS closing
    // message. Several paths can lead here, such as a read error followed by stop(), and only the
    // first call acts.
    void finish() override {
        if (finished_) return;
        finished_ = true;
        beast::error_code ignored;
        // A plain session holds a duplicate descriptor, and closing that alone would leave the
        // connection open through the caller's. The shutdown acts on the connection itself, so the
        // peer sees the end at once.
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
        // Lets io.run() return once the cancelled operations have delivered their handlers; those
        // find finished_ set and start nothing new.
        work.reset();
    }

private:
    // Handlers capture this pointer so the session lives as long as an operation on it is pending.
    std::shared_ptr<StreamSession> shared() { return std::static_pointer_cast<StreamSession>(shared_from_this()); }

    void read_next() {
        if (silent_ || finished_) return;
        ws_.async_read(buffer_, [self = shared(), this](beast::error_code ec, std::size_t) { on_read(ec); });
    }

    // Handles one message or the end of the connection. A close frame from the peer is recorded
    // first, even on a silent session, then a cancelled read is told apart from a real failure.
    void on_read(beast::error_code ec) {
        if (ec == websocket::error::closed) {
            RelayFrame frame;
            frame.kind = RelayFrame::Kind::Close;
            const auto& reason = ws_.reason();
            frame.data = std::string(reason.reason.data(), reason.reason.size());
            // Beast reports a close frame without a status as none, which leaves close_code empty;
            // a close with 1000 stores 1000.
            if (reason.code != websocket::close_code::none) frame.close_code = static_cast<std::uint16_t>(reason.code);
            record(std::move(frame));
            return finish();
        }
        if (silent_) return;
        if (ec) return finish();
        RelayFrame frame;
        frame.kind = ws_.got_text() ? RelayFrame::Kind::Text : RelayFrame::Kind::Binary;
        frame.data = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer, so without this the next message would start with the
        // bytes of this one.
        buffer_.consume(buffer_.size());
        // Binary frames don't use up the first-frame check: after one binary and then one text
        // frame, the text is the one that gets answered.
        const bool first = !first_seen_ && frame.kind == RelayFrame::Kind::Text;
        std::string text = frame.data;
        // Recorded before the answer goes out, so a test that sees the client react to the answer
        // finds the frame that caused it.
        record(std::move(frame));
        if (first) {
            first_seen_ = true;
            auto answer = answer_first_frame(text);
            // No value rejects the frame and closes with 1008, while an empty string accepts it
            // without sending anything. Reading goes on in both cases, which lets the client's
            // close reply come in.
            if (!answer) {
                send(std::optional<std::uint16_t>(1008));
            } else if (!answer->empty()) {
                send(std::move(*answer));
            }
        }
        read_next();
    }

    // Starts the next write if the handshake is done and no write is running, because Beast allows
    // only one at a time. Each completion calls it again until the outbox is empty. With three
    // frames queued, the first call sends one and the two completions send the others.
    void pump() {
        if (!accepted_ || writing_ || outbox_.empty() || finished_) return;
        writing_ = true;
        auto next = std::move(outbox_.front());
        outbox_.pop_front();
        // A failed write isn't handled here; the outbox simply moves on, and the end of the
        // connection shows up in the read.
        auto done = [self = shared(), this](beast::error_code) {
            writing_ = false;
            pump();
        };
        if (auto* text = std::get_if<std::string>(&next)) {
            // async_write doesn't copy the bytes, so the handler shares ownership of the string
            // and keeps it alive until the write completes.
            auto owned = std::make_shared<std::string>(std::move(*text));
            ws_.text(true);
            ws_.async_write(asio::buffer(*owned), [owned, done](beast::error_code ec, std::size_t) mutable { done(ec); });
        } else if (auto* ping = std::get_if<websocket::ping_data>(&next)) {
            ws_.async_ping(*ping, done);
        } else {
            const auto code = std::get<std::optional<std::uint16_t>>(next);
            ws_.async_close(code ? websocket::close_reason(static_cast<websocket::close_code>(*code))
                                 : websocket::close_reason(),
                            done);
        }
    }

    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    beast::flat_buffer upgrade_buffer_;
    http::request<http::empty_body> request_;
    std::deque<Outgoing> outbox_;
    bool accepted_ = false;
    bool writing_ = false;
    bool silent_ = false;
    bool finished_ = false;
    bool first_seen_ = false;
};

using PlainSession = StreamSession<tcp::socket>;
using TlsSession = StreamSession<beast::ssl_stream<tcp::socket>>;

} // namespace

// State of the TLS port. The acceptor thread adds to connections under mutex, and stopping tells
// it to leave its loop; stop() joins it before it takes the connection threads.
struct FakeRelay::TlsListener {
    int listen_fd = -1;
    int port = 0;
    asio::ssl::context context{asio::ssl::context::tls_server};
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> connections;
};

FakeRelay::FakeRelay() = default;

FakeRelay::~FakeRelay() { stop(); }

void FakeRelay::serve_upgrade(int socket, const SeenRequest& request) {
    auto session = std::make_shared<PlainSession>(*this);
    boost::system::error_code ec;
    // The session owns a duplicate descriptor, so closing it leaves the caller's own descriptor
    // valid.
    session->ws().next_layer().assign(tcp::v4(), ::dup(socket), ec);
    if (ec) return;
    // The upgrade and its time are stored before add_session wakes the waiters, so a test
    // returning from wait_for_connections can read both.
    record_upgrade(request);
    {
        std::lock_guard g(mutex_);
        connection_times_.push_back(std::chrono::steady_clock::now());
    }
    add_session(session);
    // Posted rather than called, so the handshake starts inside run() like every other step of the
    // session.
    session->post([session, request = to_beast_request(request)]() mutable { session->accept(std::move(request)); });
    session->run();
}

// Sets up the context and the socket completely before the acceptor thread starts, and throws if
// the port can't be opened.
std::string FakeRelay::start_tls(const TlsCertificateSpec& certificate) {
    auto listener = std::make_unique<TlsListener>();
    const auto credentials = make_server_credentials(certificate);
    listener->context.use_certificate_chain(asio::buffer(credentials.certificate_pem));
    listener->context.use_private_key(asio::buffer(credentials.private_key_pem), asio::ssl::context::pem);
    tls_certificate_pem_ = credentials.certificate_pem;
    listener->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener->listen_fd, 16) != 0 ||
        ::getsockname(listener->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("fake relay: cannot listen on 127.0.0.1");
    }
    listener->port = ntohs(addr.sin_port);
    // Must come before the thread starts, because tls_accept_loop reads the listener through tls_.
    tls_ = std::move(listener);
    tls_->acceptor = std::thread([this] { tls_accept_loop(); });
    return fmt::format("wss://127.0.0.1:{}{}", tls_->port, kDeviceLinkPath);
}

void FakeRelay::tls_accept_loop() {
    while (!tls_->stopping) {
        pollfd p{tls_->listen_fd, POLLIN, 0};
        // Waits at most 20 ms at a time, so stop() doesn't have to wait for another client before
        // the loop notices stopping.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int conn = ::accept4(tls_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        auto session = std::make_shared<TlsSession>(*this, tls_->context);
        boost::system::error_code ec;
        session->ws().next_layer().next_layer().assign(tcp::v4(), conn, ec);
        if (ec) {
            ::close(conn);
            continue;
        }
        // Registered right after the TCP accept, so wait_for_connections can return before the TLS
        // handshake is done or the upgrade is recorded, and a connection whose handshake fails
        // counts too.
        add_session(session);
        std::lock_guard g(tls_->mutex);
        tls_->connections.emplace_back([session] {
            session->post([session] {
                session->ws().next_layer().async_handshake(asio::ssl::stream_base::server,
                                                           [session](beast::error_code handshake) {
                                                               if (handshake) return session->finish();
                                                               session->read_upgrade_and_accept();
                                                           });
            });
            session->run();
        });
    }
}

// Can be called again, as the destructor does after an explicit call: the acceptor is then no
// longer joinable, the thread list is empty and the descriptor is -1.
void FakeRelay::stop() {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard g(mutex_);
        // Set under the same lock as the scan of sessions_. A session is either in the list by now
        // and finished below, or added later, when add_session sees the flag and finishes it.
        stopping_ = true;
        for (auto& weak : sessions_)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->post_weak([](Session& session) { session.finish(); });
    if (tls_) {
        tls_->stopping = true;
        // Once the acceptor has been joined no thread can be added, so the swap below takes them
        // all. The joins happen outside the lock.
        if (tls_->acceptor.joinable()) tls_->acceptor.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard g(tls_->mutex);
            connections.swap(tls_->connections);
        }
        for (auto& t : connections) t.join();
        if (tls_->listen_fd >= 0) ::close(tls_->listen_fd);
        tls_->listen_fd = -1;
    }
    // Plain connections end on the HTTP server's threads.
    std::unique_lock lock(mutex_);
    // The TLS sessions were joined above, so this waits for the plain ones, but for 10 seconds at
    // most.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return live_ == 0; });
}

// Called before the session's run(), so a finish posted here waits in its io_context and is
// carried out as soon as run() starts.
void FakeRelay::add_session(const std::shared_ptr<Session>& session) {
    bool stop_now = false;
    {
        std::lock_guard g(mutex_);
        sessions_.push_back(session);
        ++live_;
        stop_now = stopping_;
    }
    changed_.notify_all();
    if (stop_now) session->post_weak([](Session& s) { s.finish(); });
}

// Keeps live_ + ended_ equal to sessions_.size(): with two connections, one of them over, they are
// 1, 1 and 2.
void FakeRelay::session_ended() {
    {
        std::lock_guard g(mutex_);
        --live_;
        ++ended_;
    }
    changed_.notify_all();
}

void FakeRelay::record(RelayFrame frame) {
    {
        std::lock_guard g(mutex_);
        frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
}

void FakeRelay::record_upgrade(SeenRequest request) {
    {
        std::lock_guard g(mutex_);
        upgrades_.push_back(std::move(request));
    }
    changed_.notify_all();
}

// Looks from the newest entry back for a session that still exists. Once the newest is gone, an
// older one that is still open becomes the target of the send calls.
std::shared_ptr<FakeRelay::Session> FakeRelay::latest() const {
    std::lock_guard g(mutex_);
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
        if (auto s = it->lock()) return s;
    return nullptr;
}

std::vector<RelayFrame> FakeRelay::frames() const {
    std::lock_guard g(mutex_);
    return frames_;
}

std::vector<std::string> FakeRelay::texts() const {
    std::vector<std::string> out;
    for (const auto& f : frames())
        if (f.kind == RelayFrame::Kind::Text) out.push_back(f.data);
    return out;
}

void FakeRelay::require_upgrade_headers(std::string token, std::string device_id) {
    std::lock_guard g(mutex_);
    // A second call replaces the earlier pair.
    required_headers_.emplace(std::move(token), std::move(device_id));
}

std::optional<int> FakeRelay::upgrade_refusal(const SeenRequest& request) const {
    std::lock_guard g(mutex_);
    if (!required_headers_) return std::nullopt;
    const auto& [token, device_id] = *required_headers_;
    const bool ok = request.header("Authorization") == "Bearer " + token && request.header("X-Device-ID") == device_id &&
                    request.header("X-Token-Binding") == device_id && request.header("X-Client-Type") == "desktop";
    if (ok) return std::nullopt;
    return 401;
}

void FakeRelay::serve_registrations() {
    std::lock_guard g(mutex_);
    serve_registrations_ = true;
}

// Replaces whatever is left of an earlier script; an empty list goes straight to the default
// answers.
void FakeRelay::script_registrations(std::vector<RegistrationAnswer> answers) {
    std::lock_guard g(mutex_);
    serve_registrations_ = true;
    registration_script_ = std::move(answers);
}

std::vector<nlohmann::json> FakeRelay::registrations() const {
    std::lock_guard g(mutex_);
    return registrations_;
}

bool FakeRelay::wait_for_registrations(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return registrations_.size() >= count; });
}

std::vector<std::chrono::steady_clock::time_point> FakeRelay::connection_times() const {
    std::lock_guard g(mutex_);
    return connection_times_;
}

std::string registration_answer_frame(const RegistrationAnswer& answer) {
    using Kind = RegistrationAnswer::Kind;
    switch (answer.kind) {
        case Kind::Registered: {
            // ordered_json writes the members in the order they are added, where plain json would
            // sort them by name.
            nlohmann::ordered_json frame{{"type", "registered"}};
            if (!answer.session_id.empty()) frame["sessionId"] = answer.session_id;
            if (!answer.resume_token.empty()) frame["resumeToken"] = answer.resume_token;
            frame["expiresAt"] = answer.expires_at;
            frame["relayInstanceId"] = answer.relay_instance_id;
            return frame.dump();
        }
        case Kind::Resumed:
            return nlohmann::ordered_json{{"type", "resumed"},
                                          {"sessionId", answer.session_id},
                                          {"expiresAt", answer.expires_at},
                                          {"relayInstanceId", answer.relay_instance_id}}
                .dump();
        case Kind::Error:
            return error_frame(answer.message, answer.code);
        case Kind::Nothing:
            return {};
    }
    return {};
}

// Before serve_registrations is called, anything is accepted and left unanswered. After that, text
// that isn't a matching register message yields no value, and on_read closes the connection.
std::optional<std::string> FakeRelay::answer_first_frame(const std::string& text) {
    {
        std::lock_guard g(mutex_);
        if (!serve_registrations_) return std::string();
    }
    // With exceptions turned off, malformed text gives a discarded value, which fails the
    // is_object test below like any other non-object.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() || parsed.value("type", "") != "register" || !parsed.contains("payload") ||
        !parsed["payload"].is_object() || parsed["payload"].value("relayProtocolVersion", "") != "1.7") {
        return std::nullopt;
    }
    RegistrationAnswer answer;
    {
        std::lock_guard g(mutex_);
        registrations_.push_back(parsed["payload"]);
        if (!registration_script_.empty()) {
            answer = registration_script_.front();
            registration_script_.erase(registration_script_.begin());
        } else {
            // The payload has already been added, so numbering starts at 1. Scripted answers count
            // too: after two of them, the first default is "relay-session-3" with
            // "resume-token-3".
            const auto n = std::to_string(registrations_.size());
            answer = RegistrationAnswer::registered("relay-session-" + n, "resume-token-" + n);
        }
    }
    changed_.notify_all();
    return registration_answer_frame(answer);
}

std::vector<SeenRequest> FakeRelay::upgrades() const {
    std::lock_guard g(mutex_);
    return upgrades_;
}

std::size_t FakeRelay::connections() const {
    std::lock_guard g(mutex_);
    // Entries are never removed, so this counts every connection added so far, ended ones
    // included.
    return sessions_.size();
}

// The predicate runs with mutex_ held, so it must work on the frames it is given; calling frames()
// or another locking method from it would deadlock.
bool FakeRelay::wait_for(const std::function<bool(const std::vector<RelayFrame>&)>& ready,
                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(frames_); });
}

bool FakeRelay::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sessions_.size() >= count; });
}

bool FakeRelay::wait_for_disconnect(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Needs at least one connection and all of them ended: with two added and one ended it keeps
    // waiting.
    return changed_.wait_for(lock, limit, [&] { return !sessions_.empty() && ended_ == sessions_.size(); });
}

void FakeRelay::send_text(std::string text) {
    if (auto s = latest()) s->post_weak([text = std::move(text)](Session& session) { session.send(text); });
}

std::string rpc_request_frame(const RelayRpcRequest& request) {
    nlohmann::ordered_json payload{{"clientId", request.client_id}};
    if (request.user_id) payload["userId"] = *request.user_id;
    payload["id"] = request.id;
    payload["method"] = request.method;
    payload["params"] = request.params;
    if (request.idempotency_key) payload["idempotencyKey"] = *request.idempotency_key;
    if (request.traceparent) payload["traceparent"] = *request.traceparent;
    if (request.tracestate) payload["tracestate"] = *request.tracestate;
    return nlohmann::ordered_json{{"type", "rpc.request"}, {"payload", std::move(payload)}}.dump();
}

std::string error_frame(const std::string& message, const std::optional<std::string>& code) {
    nlohmann::ordered_json frame{{"type", "error"}, {"message", message}};
    if (code) frame["code"] = *code;
    return frame.dump();
}

namespace {

// Takes the frames as an argument and locks nothing, so wait_for_rpc_responses can use it inside
// the wait. Text that isn't JSON, or has no payload, is skipped.
std::vector<nlohmann::json> rpc_responses_in(const std::vector<RelayFrame>& frames) {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames) {
        if (f.kind != RelayFrame::Kind::Text) continue;
        auto parsed = nlohmann::json::parse(f.data, nullptr, false);
        if (parsed.is_object() && parsed.value("type", "") == "rpc.response" && parsed.contains("payload"))
            out.push_back(std::move(parsed["payload"]));
    }
    return out;
}

} // namespace

std::vector<nlohmann::json> FakeRelay::rpc_responses() const { return rpc_responses_in(frames()); }

bool FakeRelay::wait_for_rpc_responses(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_for([count](const std::vector<RelayFrame>& frames) { return rpc_responses_in(frames).size() >= count; },
                    limit);
}

void FakeRelay::send_rpc_request(const RelayRpcRequest& request) { send_text(rpc_request_frame(request)); }

void FakeRelay::send_error(const std::string& message, const std::optional<std::string>& code) {
    send_text(error_frame(message, code));
}

void FakeRelay::send_ping(std::string payload) {
    if (auto s = latest()) {
        // ping_data holds at most 125 bytes, the limit for a control frame's payload; a longer one
        // throws here on the caller's thread.
        websocket::ping_data data(payload.begin(), payload.end());
        s->post_weak([data](Session& session) { session.send(data); });
    }
}

// The close frame queues behind earlier sends, while drop() below skips the outbox and discards
// what is still waiting there.
void FakeRelay::close(std::optional<std::uint16_t> code) {
    if (auto s = latest()) s->post_weak([code](Session& session) { session.send(code); });
}

void FakeRelay::go_silent() {
    if (auto s = latest()) s->post_weak([](Session& session) { session.silence(); });
}

void FakeRelay::drop() {
    if (auto s = latest()) s->post_weak([](Session& session) { session.finish(); });
}

} // namespace tovalo::testing
