// Relay requests and server frames over the real WebSocket: the fake relay
// sends them as a mobile client and the relay would, a small reading loop
// hands each decoded frame to the server message handling, and the
// transport's sender task carries the answers back to the fake relay.
#include "auth/device_link/session_persistence.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/net/websocket.hpp"
#include "services/device_link_client/relay/relay_rpc_fixture.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"
#include "utils/device/name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo::services::device_link_client {
namespace {

using namespace std::chrono_literals;
using namespace tovalo::testing::relay;
using nlohmann::json;
using tovalo::testing::RelayRpcRequest;
using Behaviour = ScriptedRemoteApi::Behaviour;

// The first error of the handling, which would end the transport.
struct FirstError {
    mutable std::mutex mutex;
    std::optional<std::string> reason;

    void set(std::string text) {
        std::lock_guard lock(mutex);
        if (!reason) reason = std::move(text);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex);
        return reason;
    }
};

// What the transport's receiver does with each text frame, in its simplest
// form: decode and hand a server message over, noting the first error.
platform::async::Task<void> read_frames(std::shared_ptr<RelayDeviceLinkClient> client,
                                        std::shared_ptr<platform::shell::AppHandle> app,
                                        DeviceLinkControlSender control, platform::net::WebSocketReader reader,
                                        std::shared_ptr<FirstError> first_error) {
    while (true) {
        auto incoming = co_await reader.read();
        if (!incoming) {
            first_error->set(incoming.error().to_string());
            co_return;
        }
        if (incoming->kind != platform::net::WebSocketIncoming::Kind::Text) continue;
        auto frame = core::types::decode_incoming_frame(incoming->data);
        if (!frame) {
            first_error->set("undecodable frame: " + frame.error().message);
            co_return;
        }
        auto message = core::types::to_server_message(std::move(*frame));
        if (!message) continue;
        // The first error is what would end the transport. Reading goes on,
        // so that a probe after it shows every frame before it was handled.
        auto handled = client->handle_server_message(app, control, std::move(*message));
        if (!handled) first_error->set(handled.error().to_string());
    }
}

class RelayWireTest : public RelayRpcFixture {
protected:
    void SetUp() override {
        RelayRpcFixture::SetUp();
        if (HasFatalFailure()) return;
        platform::net::WebSocketRequest ws;
        ws.url = server_.relay_url();
        auto connected = tovalo::testing::run(*runtime_, platform::net::connect_websocket(std::move(ws)));
        ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
        ASSERT_TRUE(relay().wait_for_connections(1));
        const auto control = opened_->control_sender;
        sender_ = relay::ws_sender::spawn_sender_task(*runtime_, std::move(connected->writer),
                                                      std::move(opened_->control_receiver), control.failure(),
                                                      std::move(opened_->frame_receiver),
                                                      std::move(opened_->event_receiver));
        reader_ = platform::async::spawn_with_handle(
            *runtime_, read_frames(client_, app_, control, std::move(connected->reader), first_error_));
    }
    void TearDown() override {
        for (auto* task : {&reader_, &sender_}) {
            if (!*task) continue;
            task->abort();
            (void)tovalo::testing::run(*runtime_, task->join());
        }
        RelayRpcFixture::TearDown();
    }

    tovalo::testing::FakeRelay& relay() { return server_.relay(); }
    static RelayRpcRequest wire_request(std::string id, std::string method) {
        RelayRpcRequest r;
        r.id = std::move(id);
        r.method = std::move(method);
        return r;
    }
    // The responses the relay has received, by request id.
    std::map<std::string, json> responses_by_id() {
        std::map<std::string, json> out;
        for (auto& response : relay().rpc_responses()) out[response.at("id").get<std::string>()] = response;
        return out;
    }
    // The loop has handled everything sent before this: a probe request is answered.
    void settle(const std::string& probe_id) {
        const auto before = relay().rpc_responses().size();
        relay().send_rpc_request(wire_request(probe_id, "system.ping"));
        ASSERT_TRUE(relay().wait_for_rpc_responses(before + 1));
    }

    tovalo::testing::FakeProductServer server_;
    std::shared_ptr<FirstError> first_error_ = std::make_shared<FirstError>();
    platform::async::TaskHandle<> sender_;
    platform::async::TaskHandle<> reader_;
};

TEST_F(RelayWireTest, EachRequestGetsOneResponseFrameOnTheSameConnection) {
    remote_api_.script("session.list", Behaviour::returning(json{{"sessions", json::array({{{"id", "s1"}}})}}));
    remote_api_.script("files.readBinary", Behaviour::returning(json{{"file_path", "/a"}}));
    remote_api_.script("run.improveText", Behaviour::throwing("the handler broke"));

    auto listed = wire_request("r-1", "session.list");
    listed.client_id = " phone-1 ";
    listed.user_id = " user-7 ";
    listed.params = json{{"projectDirectory", "/p"}};
    listed.idempotency_key = "k-1";
    relay().send_rpc_request(listed);
    auto blank = wire_request("r-2", "session.list");
    blank.client_id = "  ";
    relay().send_rpc_request(blank);
    auto stranger = wire_request("r-3", "session.list");
    stranger.user_id = "user-8";
    relay().send_rpc_request(stranger);
    relay().send_rpc_request(wire_request("r-4", "files.readBinary"));
    relay().send_rpc_request(wire_request("r-5", "run.improveText"));
    ASSERT_TRUE(relay().wait_for_rpc_responses(4));
    settle("probe");

    const auto responses = responses_by_id();
    EXPECT_EQ(responses.size(), 5u);
    EXPECT_FALSE(responses.contains("r-2")) << "a request without a client is never answered";
    EXPECT_EQ(responses.at("r-1"), (json{{"clientId", " phone-1 "},
                                         {"id", "r-1"},
                                         {"result", {{"sessions", json::array({{{"id", "s1"}}})}}},
                                         {"error", nullptr},
                                         {"isFinal", true}}));
    EXPECT_EQ(responses.at("r-3"),
              error_response("r-3", -32001, "Relay RPC user does not match the authenticated desktop account"));
    EXPECT_EQ(responses.at("r-4"), error_response("r-4", -32004, "RPC response contains snake_case keys"));
    EXPECT_EQ(responses.at("r-5"), error_response("r-5", -32603, "Desktop request failed."));

    // What reached the remote API, as the client sent it (the requests' tasks
    // run side by side, so in no fixed order).
    const auto calls = remote_api_.calls();
    const auto listed_call = std::find_if(calls.begin(), calls.end(),
                                          [](const auto& call) { return call.request.correlation_id == "r-1"; });
    ASSERT_NE(listed_call, calls.end());
    EXPECT_EQ(listed_call->request.params, (json{{"projectDirectory", "/p"}}));
    EXPECT_EQ(listed_call->request.idempotency_key, "k-1");
    EXPECT_EQ(listed_call->user.device_id, "phone-1");
    EXPECT_EQ(listed_call->user.user_id, "user-7");
    EXPECT_EQ(calls.size(), 4u) << "r-1, r-4, r-5 and the probe";
    EXPECT_EQ(app_->event_names(), std::vector<std::string>(6, "relay-request-received"));
    EXPECT_FALSE(first_error_->get().has_value()) << *first_error_->get();
}

TEST_F(RelayWireTest, ServerFramesKeepOrEndTheConnectionAndPingsGetNoReply) {
    relay().send_text(R"({"type":"ping"})");
    relay().send_text(R"({"type":"pong"})");
    relay().send_error("too big", std::string("eventPayloadTooLarge"));
    settle("after-rejected-event");

    // A refused resume: a fresh registration on the same connection.
    tovalo::auth::device_link::session_persistence::save_session(*app_, tovalo::auth::device_link::session_persistence::DeviceLinkSession{"sess-1", "resume-1"});
    relay().send_error("resume token expired", std::string(" invalidResume "));
    const json fresh{{"type", "register"},
                     {"payload",
                      {{"deviceId", auth::device_id_manager::get_or_create(*app_).value()},
                       {"deviceName", utils::device::get_device_display_name()},
                       {"relayProtocolVersion", "1.7"}}}};
    ASSERT_TRUE(relay().wait_for([&](const std::vector<tovalo::testing::RelayFrame>& frames) {
        for (const auto& f : frames)
            if (f.kind == tovalo::testing::RelayFrame::Kind::Text && json::parse(f.data) == fresh) return true;
        return false;
    }));
    EXPECT_EQ(tovalo::auth::device_link::session_persistence::load_session(*app_), tovalo::auth::device_link::session_persistence::DeviceLinkSession{});
    settle("after-resume");
    for (const auto& text : relay().texts()) {
        const auto type = json::parse(text).at("type").get<std::string>();
        EXPECT_TRUE(type == "rpc.response" || type == "register") << text;
    }
    EXPECT_FALSE(first_error_->get().has_value()) << *first_error_->get();

    relay().send_error("Relay protocol 1.7 is retired", std::string("protocolUpdateRequired"));
    settle("after-incompatible");
    ASSERT_TRUE(first_error_->get().has_value());
    EXPECT_EQ(*first_error_->get(), "Compatibility error: Relay protocol 1.7 is retired");
}

TEST_F(RelayWireTest, AnyOtherErrorCodeEndsTheConnectionAsAServerError) {
    relay().send_error("slow down", std::nullopt);
    settle("after-error");
    ASSERT_TRUE(first_error_->get().has_value());
    EXPECT_EQ(*first_error_->get(), "Network error: Server error: slow down");
}

} // namespace
} // namespace tovalo::services::device_link_client
