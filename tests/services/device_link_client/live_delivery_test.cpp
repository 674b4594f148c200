// The chat stream's relay half against the real client: a live timeline
// event reaches the transport's queue only under a lease and a ready
// transport, stamped with the lease's capability.
#include "chat/runs/stream_events/stream_events.hpp"
#include "platform/log/log.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client {
namespace {

using namespace tovalo::testing::relay;

// Members are built top to bottom, so the temp directory exists before the app handle that takes
// its path, and the handle before the client that takes it. Teardown runs the other way round.
class RelayClientLiveDeliveryTest : public ::testing::Test {
protected:
    // Log text captured earlier is thrown away first, since the test searches the capture for both
    // the absence and the presence of a message.
    void SetUp() override {
        (void)platform::log::capture_drain();
        // The emit function receives only the app handle, so the client has to be registered there
        // under its interface type to be reached.
        ASSERT_TRUE(app_->manage<DeviceLinkClient>(client_));
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    static json live_rows(const std::string& session) {
        return json{{"appSessionId", session},
                    {"threadId", "t1"},
                    {"event", "blocks"},
                    {"liveOverlay", overlay(0, 3, json::array({json{{"id", "row-1"}}}))}};
    }
    // Counts waiting snapshots, not every slot. The temporary returned by lock_connection() lives
    // until the end of the full expression, so the read happens under it. Call this only once
    // channels are open, because event_sender is dereferenced unchecked.
    std::size_t queued() { return client_->lock_connection().state.event_sender->queue()->state.timeline_snapshots.size(); }

    tovalo::testing::TempDir dir_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<RelayDeviceLinkClient> client_ =
        std::make_shared<RelayDeviceLinkClient>(app_, "https://eu.api.tovalo.app");
};

TEST_F(RelayClientLiveDeliveryTest, LiveRowsReachTheRelayOnlyUnderALeaseAndAReadyTransport) {
    // No lease: the stream does not even try.
    chat::runs::stream_events::emit_chat_relay_timeline_event(*app_, live_rows("s1"));
    EXPECT_EQ(platform::log::capture_peek().find("relay event"), std::string::npos);

    ASSERT_TRUE(client_->apply_timeline_interest_update(
                           interest_update(*platform::async::SystemClock::shared(), "s1", true, 1, 4))
                    .has_value());
    // A lease but no transport yet.
    chat::runs::stream_events::emit_chat_relay_timeline_event(*app_, live_rows("s1"));
    EXPECT_NE(platform::log::capture_peek().find(
                  "Failed to admit chat:timeline-updated relay event: Network error: Device link client not connected"),
              std::string::npos)
        << platform::log::capture_peek();

    const auto generation = client_->begin_connection();
    auto opened = client_->open_channels_for_tests(generation);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(client_->mark_connection_ready(generation, opened->control_sender));
    // The new connection starts without leases: the server grants them again.
    chat::runs::stream_events::emit_chat_relay_timeline_event(*app_, live_rows("s1"));
    // The transport is ready now, so the missing lease alone keeps this event out.
    EXPECT_EQ(queued(), 0u);

    // Revision 1 is accepted a second time, so the earlier connection's revision does not block
    // the new grant.
    ASSERT_TRUE(client_->apply_timeline_interest_update(
                           interest_update(*platform::async::SystemClock::shared(), "s1", true, 1, 4))
                    .has_value());
    // The lease names "s1", yet it covers this child session too.
    chat::runs::stream_events::emit_chat_relay_timeline_event(*app_, live_rows("s1::skills-agent"));
    EXPECT_EQ(queued(), 1u);
    auto frame = opened->event_receiver.try_take_next();
    ASSERT_TRUE(frame.has_value());
    const auto sent = json::parse(*std::move(*frame).into_authorized_json());
    EXPECT_EQ(sent["type"], "event");
    EXPECT_EQ(sent["payload"]["eventType"], "chat:timeline-updated");
    const auto& payload = sent["payload"]["payload"];
    EXPECT_EQ(payload["appSessionId"], "s1::skills-agent");
    // live_rows() sets neither of these two members; admission adds them from the lease. The 4 is
    // the authorization generation given to interest_update, whose revision was 1.
    EXPECT_EQ(payload["timelineInterestRelayInstanceId"], kRelayA);
    EXPECT_EQ(payload["timelineInterestAuthorizationGeneration"], 4);
    EXPECT_EQ(payload["liveOverlay"], overlay(0, 3, json::array({json{{"id", "row-1"}}})));
}

} // namespace
} // namespace tovalo::services::device_link_client
