/*
 * Drives the reader and writer halves of a WebSocket connection against a fake relay and checks
 * what each side saw. request_for() builds the request, connect_websocket() runs on a test
 * runtime, and the two halves it yields are then used one operation at a time. The tests look at
 * both ends: the frames and upgrade requests the relay recorded, and the messages or errors the
 * client got. The relay works alongside the test, so a test waits until it has seen the
 * connection, or a frame from it, before making it send, close, drop or fall silent.
 */
#include "platform/net/websocket.hpp"

#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::platform::net {
namespace {

using namespace std::chrono_literals;
using tovalo::testing::FakeProductServer;
using tovalo::testing::RelayFrame;
using Kind = WebSocketIncoming::Kind;

// Given to each write. The last test also moves its manual clock by this much and expects the text
// "timed out after 10 s", so a change here must be made there too.
constexpr auto kDeadline = std::chrono::seconds(10);

// `trusted` is PEM text of additional trust anchors. The TLS tests pass the relay's own
// certificate in it, and leave it out to get a connection that must be refused.
WebSocketRequest request_for(std::string url, Headers headers = {}, std::string trusted = {}) {
    WebSocketRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.extra_trust_anchors_pem = std::move(trusted);
    return request;
}

// Empty `data` matches a frame of that kind with any payload, as the search for a Close frame uses
// it; this helper therefore cannot check that a payload is empty.
bool has_frame(const std::vector<RelayFrame>& frames, RelayFrame::Kind kind, std::string_view data = {}) {
    for (const auto& f : frames)
        if (f.kind == kind && (data.empty() || f.data == data)) return true;
    return false;
}

class WebSocketClientTest : public ::testing::Test {
protected:
    // Returns the Result unexamined, so that tests of refusals can read the error; connected() is
    // for tests that need the connection to succeed.
    Result<WebSocketConnection> connect(WebSocketRequest request) {
        return tovalo::testing::run(*runtime_, connect_websocket(std::move(request)));
    }
    WebSocketConnection connected(Headers headers = {}) {
        auto c = connect(request_for(server_.relay_url(), std::move(headers)));
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
        return std::move(*c);
    }
    // ASSERT_ macros work only in functions returning void, so a failed read is recorded with
    // EXPECT_ and a default-built message goes back to the caller, whose own checks still run.
    WebSocketIncoming read(WebSocketReader& reader) {
        auto got = tovalo::testing::run(*runtime_, reader.read());
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
        return got ? *got : WebSocketIncoming{};
    }

    // Members are destroyed in reverse order, so the runtime goes first and the server outlives
    // whatever still runs on it.
    FakeProductServer server_;
    std::unique_ptr<async::Runtime> runtime_ = tovalo::testing::make_runtime();
};

TEST_F(WebSocketClientTest, BothHalvesCarryMessagesAndControlFramesUntilTheClose) {
    auto c = connected({{"Authorization", "Bearer t1"}, {"X-Device-ID", "d1"}});
    auto& relay = server_.relay();
    ASSERT_TRUE(relay.wait_for_connections(1));
    ASSERT_EQ(relay.upgrades().size(), 1u);
    EXPECT_EQ(relay.upgrades()[0].target, "/ws/device-link");
    EXPECT_EQ(relay.upgrades()[0].header("Authorization"), "Bearer t1");
    EXPECT_EQ(relay.upgrades()[0].header("X-Device-ID"), "d1");

    ASSERT_TRUE(tovalo::testing::run(*runtime_, c.writer.send_text("{\"type\":\"ping\"}", kDeadline)).has_value());
    ASSERT_TRUE(tovalo::testing::run(*runtime_, c.writer.send_binary({1, 2, 3}, kDeadline)).has_value());
    // A finished send does not mean that the relay has read the frame, so both frames are awaited
    // before the recorded ones are compared.
    EXPECT_TRUE(relay.wait_for([](const auto& f) { return f.size() >= 2; }));
    EXPECT_EQ(relay.texts(), std::vector<std::string>{"{\"type\":\"ping\"}"});
    // The literal holds no zero byte, so building the string from a C string keeps all three
    // bytes; a payload such as {1, 0, 3} would be cut to one byte and need an explicit length.
    EXPECT_TRUE(has_frame(relay.frames(), RelayFrame::Kind::Binary, std::string("\x01\x02\x03")));

    relay.send_text("{\"type\":\"pong\"}");
    const auto text = read(c.reader);
    EXPECT_EQ(text.kind, Kind::Text);
    EXPECT_EQ(text.data, "{\"type\":\"pong\"}");

    // A ping is handed over as it comes, and answered by the connection itself.
    relay.send_ping("p1");
    const auto ping = read(c.reader);
    EXPECT_EQ(ping.kind, Kind::Ping);
    EXPECT_EQ(ping.data, "p1");
    EXPECT_TRUE(relay.wait_for([](const auto& f) { return has_frame(f, RelayFrame::Kind::Pong, "p1"); }));

    // The close frame carries no status; the peer's answer ends the reader too.
    ASSERT_TRUE(tovalo::testing::run(*runtime_, c.writer.send_close(kDeadline)).has_value());
    ASSERT_TRUE(relay.wait_for([](const auto& f) { return has_frame(f, RelayFrame::Kind::Close); }));
    for (const auto& f : relay.frames()) {
        if (f.kind == RelayFrame::Kind::Close) EXPECT_FALSE(f.close_code.has_value());
    }
    // The peer's close arrives as a message, not as an error; it is the read after it that fails.
    EXPECT_EQ(read(c.reader).kind, Kind::Close);
    const auto after = tovalo::testing::run(*runtime_, c.reader.read());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().to_string(), "Network error: WebSocket connection is closed");
}

TEST_F(WebSocketClientTest, APeerThatDropsOrClosesEndsTheReader) {
    auto c = connected();
    ASSERT_TRUE(server_.relay().wait_for_connections(1));
    server_.relay().close(4001);
    const auto closed = read(c.reader);
    EXPECT_EQ(closed.kind, Kind::Close);
    EXPECT_EQ(closed.close_code, 4001);

    auto d = connected();
    // The count includes the first connection, already closed, hence 2.
    ASSERT_TRUE(server_.relay().wait_for_connections(2));
    server_.relay().drop();
    const auto dropped = tovalo::testing::run(*runtime_, d.reader.read());
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().code(), "NETWORK_ERROR");
    // Writing on a connection that is gone fails instead of hanging.
    const auto sent = tovalo::testing::run(*runtime_, d.writer.send_text("late", kDeadline));
    EXPECT_FALSE(sent.has_value());
}

TEST_F(WebSocketClientTest, BadRequestsAreRefusedUnsentAndRefusedUpgradesNameTheStatus) {
    struct Case {
        WebSocketRequest request;
        std::string expected;
    };
    const std::string origin = server_.origin();
    const std::vector<Case> cases = {
        {request_for(origin + "/ws/device-link"), "Invalid argument: A WebSocket URL must be a ws or wss URL with a host"},
        {request_for(server_.relay_url(), {{"Authorization", "Bearer a\r\nX-Evil: 1"}}),
         "HTTP client error: Refused to send header \"Authorization\": names and values must not contain CR, LF or NUL"},
        {request_for("ws://" + server_.host_and_port() + "/elsewhere"),
         "Network error: WebSocket upgrade refused with status 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.url);
        const auto connected = connect(c.request);
        ASSERT_FALSE(connected.has_value());
        EXPECT_EQ(connected.error().to_string(), c.expected);
    }
    // The last case does reach the server and gets its 404, so this count takes in completed
    // upgrades, not every connection attempt.
    EXPECT_EQ(server_.relay().connections(), 0u);
}

TEST_F(WebSocketClientTest, SecureConnectionsCheckTheCertificateAndItsName) {
    auto& relay = server_.relay();
    const auto url = relay.start_tls();
    auto secure = connect(request_for(url, {}, relay.tls_certificate_pem()));
    ASSERT_TRUE(secure.has_value()) << secure.error().to_string();
    ASSERT_TRUE(tovalo::testing::run(*runtime_, secure->writer.send_text("over tls", kDeadline)).has_value());
    EXPECT_TRUE(relay.wait_for([](const auto& f) { return has_frame(f, RelayFrame::Kind::Text, "over tls"); }));
    relay.send_text("back");
    EXPECT_EQ(read(secure->reader).data, "back");

    // Not trusted: the system's authorities alone do not know the test certificate.
    const auto untrusted = connect(request_for(url));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_NE(untrusted.error().detail().find("certificate verify failed"), std::string::npos)
        << untrusted.error().to_string();
}

TEST(WebSocketClientTlsTest, ACertificateForAnotherNameIsRefused) {
    tovalo::testing::FakeRelay relay;
    tovalo::testing::TlsCertificateSpec other_name;
    other_name.names = {"DNS:relay.test"};
    const auto url = relay.start_tls(other_name);
    auto runtime = tovalo::testing::make_runtime();
    // The relay's certificate is trusted here, which leaves the name as the only ground for
    // refusal. Without the anchor the same error phrase would appear for lack of trust, and the
    // test would pass without checking the name.
    const auto wrong = tovalo::testing::run(
        *runtime, connect_websocket(request_for(url, {}, relay.tls_certificate_pem())));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().detail().find("certificate verify failed"), std::string::npos) << wrong.error().to_string();
}

TEST(WebSocketClientDeadlineTest, AWriteThePeerNeverTakesEndsAtItsDeadlineAndClosesTheConnection) {
    FakeProductServer server;
    // Shared with the runtime, so the 10 s deadline passes without a real wait.
    auto clock = std::make_shared<async::ManualClock>();
    auto runtime = tovalo::testing::make_runtime(clock);
    auto c = tovalo::testing::run(*runtime, connect_websocket(request_for(server.relay_url())));
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    ASSERT_TRUE(server.relay().wait_for_connections(1));
    // Comes after the connection is up, since the upgrade needs the relay's answer.
    server.relay().go_silent();

    // More than the socket buffers hold: the write cannot finish while nobody reads.
    auto sending = tovalo::testing::start(*runtime, c->writer.send_text(std::string(32 * 1024 * 1024, 'x'), kDeadline));
    // The write was started, not run to its end, so that this thread is free to move the clock. It
    // may move only once the write is waiting on its deadline: moved earlier, the 10 s would be
    // counted from the later time and never run out.
    tovalo::testing::advance_when_asleep(*runtime, *clock, 1, kDeadline);
    ASSERT_TRUE(sending.wait());
    const auto sent = sending.take();
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().timed_out);
    EXPECT_EQ(sent.error().message, "timed out after 10 s");
    // The connection is closed: the reader ends instead of waiting on a silent peer.
    const auto read = tovalo::testing::run(*runtime, c->reader.read());
    EXPECT_FALSE(read.has_value());
}

} // namespace
} // namespace tovalo::platform::net
