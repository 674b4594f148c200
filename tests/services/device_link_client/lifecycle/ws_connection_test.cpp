#include "services/device_link_client/lifecycle/ws_connection.hpp"

#include "platform/log/log.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client::lifecycle::ws_connection {
namespace {

using namespace tovalo::testing::relay;
using nlohmann::json;

class EventForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)platform::log::capture_drain();
        fresh_transport();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    // An opened transport of a new generation (the previous one detached).
    void fresh_transport() {
        (void)client_->stop_and_detach_transport();
        generation_ = client_->begin_connection();
        auto opened = client_->open_channels_for_tests(generation_);
        ASSERT_TRUE(opened.has_value());
        channels_.emplace(std::move(*opened));
        events_ = client_->lock_connection().state.event_sender;
        ASSERT_TRUE(events_.has_value());
    }

    bool install() { return client_->replace_event_listener(generation_, *events_, failure()); }
    void make_ready() { ASSERT_TRUE(client_->mark_connection_ready(generation_, channels_->control_sender)); }
    const std::shared_ptr<relay::ws_sender::ControlTransportFailure>& failure() {
        return channels_->control_sender.failure();
    }
    // What the transport's queue holds, as {"eventType", "payload"} objects.
    std::vector<json> queued() {
        std::vector<json> out;
        while (auto frame = channels_->event_receiver.try_take_next()) {
            if (auto text = std::move(*frame).into_authorized_json()) out.push_back(json::parse(*text).at("payload"));
        }
        return out;
    }
    std::string take_logs() {
        auto out = platform::log::capture_drain();
        return out;
    }

    tovalo::testing::TempDir dir_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<RelayDeviceLinkClient> client_ =
        std::make_shared<RelayDeviceLinkClient>(app_, "https://eu.api.tovalo.app", clock_);
    std::uint64_t generation_ = 0;
    std::optional<RelayDeviceLinkClient::OpenedChannelsForTests> channels_;
    std::optional<relay::outbound_events::OutboundEventSender> events_;
};

TEST_F(EventForwardingTest, OnlyAReadyTransportGetsAListener) {
    EXPECT_FALSE(install()) << "not registered yet";
    make_ready();
    EXPECT_FALSE(client_->replace_event_listener(generation_ + 1, *events_, failure()));
    EXPECT_TRUE(install());
    // Replacing it leaves one listener: each event is queued once.
    EXPECT_TRUE(install());
    (void)app_->emit(kDeviceLinkEvent, json{{"type", "chat:outbox-updated"}, {"payload", {{"n", 1}}}});
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(EventForwardingTest, DesktopEventsAreCheckedBeforeTheyAreQueued) {
    make_ready();
    ASSERT_TRUE(install());
    const std::string missing_type = "WARN app::services::device_link_client::lifecycle::ws_connection: Dropping "
                                     "device-link-event: missing or empty event_type";
    struct Case {
        const char* name;
        json event;
        bool forwarded;
        std::string log;  // empty: nothing at warn or above
    };
    const std::vector<Case> cases = {
        {"plain", json{{"type", "chat:outbox-updated"}, {"payload", {{"entries", json::array()}}}}, true, ""},
        {"local", json{{"type", "chat:outbox-updated"}, {"payload", json::object()}, {"relayOrigin", "local"}}, true, ""},
        {"remote", json{{"type", "chat:outbox-updated"}, {"payload", json::object()}, {"relayOrigin", "remote"}}, false, ""},
        {"null payload", json{{"type", "chat:outbox-updated"}, {"payload", nullptr}}, true, ""},
        {"blank type", json{{"type", "   "}, {"payload", json::object()}}, false, missing_type},
        {"no type", json{{"payload", json::object()}}, false, missing_type},
        {"type not text", json{{"type", 7}, {"payload", json::object()}}, false, missing_type},
        {"not an object", json("chat:outbox-updated"), false, missing_type},
        {"no payload", json{{"type", "chat:outbox-updated"}}, false,
         "WARN app::services::device_link_client::lifecycle::ws_connection: Dropping device-link-event: missing payload"},
        {"snake_case deep", json{{"type", "chat:outbox-updated"}, {"payload", {{"entries", json::array({{{"queue_id", 1}}})}}}},
         false,
         "ERROR app::services::device_link_client::lifecycle::ws_connection: Dropping device-link-event: snake_case key "
         "detected at entries[0].queue_id"},
        {"camelCase deep", json{{"type", "chat:outbox-updated"}, {"payload", {{"entries", json::array({{{"queueId", 1}}})}}}},
         true, ""},
        // Nobody on the mobile side follows that timeline.
        {"no lease", json{{"type", "chat:timeline-updated"}, {"payload", {{"appSessionId", "s1"}, {"event", "row-appended"}}}},
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)app_->emit(kDeviceLinkEvent, c.event);
        const auto got = queued();
        const auto logs = take_logs();
        if (c.forwarded) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].at("eventType"), c.event.at("type"));
            EXPECT_EQ(got[0].at("payload"), c.event.at("payload"));
        } else {
            EXPECT_TRUE(got.empty());
        }
        if (c.log.empty()) {
            EXPECT_EQ(logs.find("WARN"), std::string::npos) << logs;
            EXPECT_EQ(logs.find("ERROR"), std::string::npos) << logs;
        } else {
            EXPECT_NE(logs.find(c.log), std::string::npos) << logs;
        }
    }
    EXPECT_FALSE(failure()->failed());
}

TEST_F(EventForwardingTest, AnOverloadedQueueForcesAReconnect) {
    struct Case {
        const char* name;
        std::uint64_t frame_bytes;
        std::uint64_t admitted;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"count", 0, relay::outbound_events::kMaxRegularEvents, "event queue is full"},
        {"bytes", 1'000'000, 4, "event byte capacity is full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_transport();
        make_ready();
        ASSERT_TRUE(install());
        for (std::uint64_t i = 0; i <= c.admitted; ++i) {
            const auto event = regular_event("e" + std::to_string(i), c.frame_bytes);
            (void)app_->emit(kDeviceLinkEvent, json{{"type", event.event_type}, {"payload", event.payload}});
        }
        const auto logs = take_logs();
        EXPECT_NE(logs.find("Failed to admit device link event: " + c.refusal), std::string::npos) << logs;
        EXPECT_EQ(failure()->failure(), "event admission failed; reconnecting for reconciliation: " + c.refusal);
        EXPECT_EQ(queued().size(), c.admitted);
    }
}

} // namespace
} // namespace tovalo::services::device_link_client::lifecycle::ws_connection
