/*
 * Feeds single server frames to a relay client and checks every outward effect: the returned
 * result, the status events emitted to the app, the frames queued on the control channel, the
 * stored resume credentials and the log. A result of true marks a registration or a resumption,
 * false a frame after which the connection simply goes on, and an error one that ends it. The
 * client, the channel and the app come from the shared fixture. Tests read queued frames
 * themselves, as no sender task drains the queue. The last test needs none of this and checks just
 * the conversion of frames into server messages.
 */
#include "services/device_link_client/relay/server_message_handler/incoming_messages.hpp"

#include "auth/device_link/session_persistence.hpp"
#include "services/device_link_client/relay/relay_rpc_fixture.hpp"
#include "utils/device/name.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::device_link_client {
namespace {

using namespace tovalo::testing::relay;
using tovalo::auth::device_link::session_persistence::DeviceLinkSession;
using nlohmann::json;
namespace frame = core::types::frame;

class ServerMessageTest : public RelayRpcFixture {
protected:
    // Uses the control sender of the open transport, so any reply the client queues can be read
    // with next_frame().
    Result<bool> handle_message(core::types::ServerMessage message) {
        return client_->handle_server_message(app_, opened_->control_sender, std::move(message));
    }
    // Emitted events of other names are skipped, and the order of emission is kept. The list grows
    // over the whole test, so a test that handles three frames compares all three at once.
    std::vector<json> statuses() const {
        std::vector<json> out;
        for (const auto& e : app_->emitted())
            if (e.event == "device-link-status") out.push_back(json::parse(e.payload_json));
        return out;
    }
};

// Three frames cover members that are set, absent, and present but odd. Absent members are
// announced as explicit nulls, not left out, and the announcement has no member for the resume
// token.
TEST_F(ServerMessageTest, ARegistrationIsAnnouncedWithItsMembersOrNull) {
    auto registered = handle_message(frame::Registered{"sess-1", "resume-secret", "2030-01-01T00:00:00Z", "relay-a"});
    ASSERT_TRUE(registered.has_value());
    EXPECT_TRUE(*registered);
    auto bare = handle_message(frame::Registered{});
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(*bare);
    // The session id keeps its spaces in both the event and the log, while an empty resume token
    // counts as no token.
    auto empty_token = handle_message(frame::Registered{" sess-2 ", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(empty_token.has_value());

    EXPECT_EQ(statuses(), (std::vector<json>{
                              {{"status", "registered"},
                               {"sessionId", "sess-1"},
                               {"expiresAt", "2030-01-01T00:00:00Z"},
                               {"relayInstanceId", "relay-a"}},
                              {{"status", "registered"},
                               {"sessionId", nullptr},
                               {"expiresAt", nullptr},
                               {"relayInstanceId", nullptr}},
                              {{"status", "registered"},
                               {"sessionId", " sess-2 "},
                               {"expiresAt", nullptr},
                               {"relayInstanceId", nullptr}},
                          }));
    const auto log = logs();
    constexpr const char* kTarget = "INFO app::services::device_link_client::relay::server_message_handler::"
                                    "incoming_messages: ";
    EXPECT_NE(log.find(std::string(kTarget) +
                       "Successfully registered with device link server; session_id=Some(\"sess-1\") "
                       "relay_instance_id=Some(\"relay-a\") resume_token_present=true "
                       "expires_at=Some(\"2030-01-01T00:00:00Z\")"),
              std::string::npos);
    EXPECT_NE(log.find("session_id=None relay_instance_id=None resume_token_present=false expires_at=None"),
              std::string::npos);
    EXPECT_NE(log.find("session_id=Some(\" sess-2 \") relay_instance_id=None resume_token_present=false"),
              std::string::npos);
    EXPECT_EQ(log.find("resume-secret"), std::string::npos) << "the resume token is never logged";
    // A registration is the server's answer, so nothing is sent in return.
    EXPECT_TRUE(nothing_queued());
}

// The directory starts without a session file, so finding none afterwards shows that a resumption
// writes no credentials, not even empty ones.
TEST_F(ServerMessageTest, AResumptionIsAnnouncedAndNothingIsStored) {
    auto resumed = handle_message(frame::Resumed{"sess-1", std::nullopt, "relay-b"});
    ASSERT_TRUE(resumed.has_value());
    EXPECT_TRUE(*resumed);
    EXPECT_EQ(statuses(), (std::vector<json>{{{"status", "resumed"},
                                              {"sessionId", "sess-1"},
                                              {"expiresAt", nullptr},
                                              {"relayInstanceId", "relay-b"}}}));
    EXPECT_NE(logs().find("Resumed device link session; session_id=sess-1 relay_instance_id=Some(\"relay-b\") "
                          "expires_at=None"),
              std::string::npos);
    EXPECT_FALSE(tovalo::auth::device_link::session_persistence::load_session(*app_).has_value());
}

// Telling the window is best effort: the registration still counts, and true is returned although
// the event could not be delivered.
TEST_F(ServerMessageTest, AFailedStatusEmissionIsOnlyLogged) {
    app_->fail_event("device-link-status", "window closed");
    auto registered = handle_message(frame::Registered{});
    ASSERT_TRUE(registered.has_value());
    EXPECT_TRUE(*registered);
    EXPECT_NE(logs().find("Failed to emit device link status event: Desktop shell error: window closed"),
              std::string::npos);
}

// What each error frame does to the connection, by its code.
TEST_F(ServerMessageTest, ErrorFramesAreToleratedOrEndTheConnectionByTheirCode) {
    // Codes are matched after trimming surrounding whitespace but with their case kept.
    // "\tinvalidRelayProtocolVersion" is therefore a compatibility error, whereas
    // "ProtocolUpdateRequired" falls through to the general server error, as do an unknown, an
    // empty and an absent code.
    const struct {
        std::optional<std::string> code;
        std::optional<std::string> error; // none: the connection goes on
    } cases[] = {
        {"eventPayloadTooLarge", std::nullopt},
        {" eventPayloadTooLarge ", std::nullopt},
        {"protocolUpdateRequired", "Compatibility error: Relay says no"},
        {"\tinvalidRelayProtocolVersion", "Compatibility error: Relay says no"},
        {"ProtocolUpdateRequired", "Network error: Server error: Relay says no"},
        {"rateLimited", "Network error: Server error: Relay says no"},
        {"", "Network error: Server error: Relay says no"},
        {std::nullopt, "Network error: Server error: Relay says no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.value_or("(no code)"));
        auto handled = handle_message(frame::Error{"Relay says no", c.code, "2030-01-01T00:00:00Z"});
        if (c.error) {
            ASSERT_FALSE(handled.has_value());
            EXPECT_EQ(handled.error().to_string(), *c.error);
        } else {
            ASSERT_TRUE(handled.has_value());
            EXPECT_FALSE(*handled);
        }
    }
    const auto log = logs();
    EXPECT_NE(log.find("WARN app::services::device_link_client::relay::server_message_handler::incoming_messages: "
                       "Relay rejected a best-effort desktop event; code= eventPayloadTooLarge ; keeping the connection "
                       "alive so mobile can reconcile through RPC hydration"),
              std::string::npos)
        << "the code is logged as received";
    EXPECT_NE(log.find("ERROR app::services::device_link_client::relay::server_message_handler::incoming_messages: "
                       "Device link compatibility error: Relay says no"),
              std::string::npos);
    EXPECT_NE(log.find("Device link server error: Relay says no"), std::string::npos);
    EXPECT_TRUE(nothing_queued());
    // The connection is ended through the returned error alone; the handler does not also mark the
    // sender as failed.
    EXPECT_FALSE(opened_->control_sender.failure()->failed());
}

// The server no longer accepts the stored credentials, so keeping them would repeat the failure on
// the next attempt. The client clears them and registers again on the same connection, which is
// why the result is false and not an error.
TEST_F(ServerMessageTest, AnInvalidResumeClearsTheCredentialsAndRegistersAfresh) {
    tovalo::auth::device_link::session_persistence::save_session(*app_, DeviceLinkSession{"sess-old", "resume-old"});
    // The second round, with whitespace around the code, starts from credentials that are already
    // cleared, so it also shows that clearing twice does no harm.
    for (const auto* code : {"invalidResume", "  invalidResume\n"}) {
        auto handled = handle_message(frame::Error{"resume token expired", std::string(code), std::nullopt});
        ASSERT_TRUE(handled.has_value()) << handled.error().to_string();
        EXPECT_FALSE(*handled);
        const auto frame = next_frame();
        ASSERT_TRUE(frame.has_value());
        // Compared as a whole: the frame carries the device's id, its name and the protocol
        // version, and no session id or resume token, which makes it a fresh registration.
        EXPECT_EQ(*frame, (json{{"type", "register"},
                                {"payload",
                                 {{"deviceId", auth::device_id_manager::get_or_create(*app_).value()},
                                  {"deviceName", utils::device::get_device_display_name()},
                                  {"relayProtocolVersion", "1.7"}}}}));
        // Clearing leaves a stored session with empty members. That differs from having no
        // session, for which load_session() gives no value.
        EXPECT_EQ(tovalo::auth::device_link::session_persistence::load_session(*app_), DeviceLinkSession{});
    }
    EXPECT_NE(logs().find("Session resume failed, clearing resume credentials and re-registering"), std::string::npos);
    // Another spelling is no resume failure: the connection ends and the file stays.
    tovalo::auth::device_link::session_persistence::save_session(*app_, DeviceLinkSession{"sess-old", "resume-old"});
    auto other = handle_message(frame::Error{"resume token expired", std::string("InvalidResume"), std::nullopt});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().to_string(), "Network error: Server error: resume token expired");
    EXPECT_EQ(tovalo::auth::device_link::session_persistence::load_session(*app_), (DeviceLinkSession{"sess-old", "resume-old"}));
}

// The re-registration has to go through the bounded control queue. If it cannot be queued, the
// connection would stay open without being registered, so the handler returns an error.
TEST_F(ServerMessageTest, AReRegistrationTheQueueRefusesEndsTheTransport) {
    // A copy of the sender, needed further down after opened_ and its own sender are gone.
    auto control = opened_->control_sender;
    // Fills the queue to its last place with empty messages. Nothing takes them out, so the next
    // send is refused.
    for (std::size_t i = 0; i < relay::ws_sender::kControlQueueCapacity; ++i) ASSERT_TRUE(control.try_send(Message{}));
    auto handled = handle_message(frame::Error{"resume token expired", std::string("invalidResume"), std::nullopt});
    ASSERT_FALSE(handled.has_value());
    EXPECT_EQ(handled.error().to_string(), "Network error: Failed to send re-register message: control channel is full");
    // Read through the copy although the handler used the original: both share one failure state.
    // A full queue is recorded there as well as returned.
    EXPECT_EQ(control.failure()->reason(), "control message admission failed: control channel is full");

    opened_.reset(); // the sender task's end of the queue goes
    // Calls the client directly because handle_message() would read the sender from opened_, which
    // is now empty.
    auto after_close = client_->handle_server_message(app_, control, frame::Error{"x", std::string("invalidResume"), {}});
    ASSERT_FALSE(after_close.has_value());
    EXPECT_EQ(after_close.error().to_string(),
              "Network error: Failed to send re-register message: control channel is closed");
}

// Neither frame gets a reply on the control channel; a ping in particular is not answered with a
// pong frame here.
TEST_F(ServerMessageTest, PingsAndPongsAreOnlyLogged) {
    for (auto message : {core::types::ServerMessage(frame::Ping{}), core::types::ServerMessage(frame::Pong{})}) {
        auto handled = handle_message(std::move(message));
        ASSERT_TRUE(handled.has_value());
        EXPECT_FALSE(*handled);
    }
    EXPECT_TRUE(nothing_queued());
    EXPECT_NE(logs().find("Received ping from server"), std::string::npos);
    EXPECT_NE(logs().find("Received pong from server"), std::string::npos);
}

// The result says just that the connection goes on. The answer is produced by a separate call to
// the scripted entry, which has no script for this method and so returns its default, and arrives
// through the queue.
TEST_F(ServerMessageTest, ARequestGoesToAdmission) {
    auto handled = handle_message(frame::RpcRequest{request("r-1", "system.ping")});
    ASSERT_TRUE(handled.has_value());
    EXPECT_FALSE(*handled);
    EXPECT_EQ(next_response().at("id"), "r-1");
}

// Events are no part of the ServerMessage variant, so converting one gives no value. An error
// keeps its members through the conversion, shown here by its message.
TEST(ServerMessages, EveryFrameButAnEventIsAServerMessage) {
    EXPECT_FALSE(core::types::to_server_message(frame::RelayEvent{}).has_value());
    const auto error = core::types::to_server_message(frame::Error{"m", std::string("c"), std::nullopt});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(std::get<frame::Error>(*error).message, "m");
    EXPECT_TRUE(core::types::to_server_message(frame::Ping{}).has_value());
}

} // namespace
} // namespace tovalo::services::device_link_client
