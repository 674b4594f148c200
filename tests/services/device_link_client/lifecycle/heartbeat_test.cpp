#include "services/device_link_client/lifecycle/heartbeat.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::device_link_client::lifecycle::heartbeat {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeartbeatText =
    R"({"type":"heartbeat","payload":{"status":"online","cpuUsage":null,"memoryUsage":null,"diskSpaceGb":null}})";

class HeartbeatTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        (void)platform::log::capture_drain();
        RelayDeviceLinkClientOptions options;
        options.clock = clock_;
        options.runtime = runtime_.get();
        client_ = std::make_shared<RelayDeviceLinkClient>(app_, "https://eu.api.tovalo.app", options);
    }
    void TearDown() override {
        if (task_) {
            task_.abort();
            (void)tovalo::testing::run(*runtime_, task_.join());
        }
        (void)platform::log::capture_take();
    }

    // A ready transport and its heartbeat.
    void start() {
        channels_.emplace(tovalo::testing::relay::open_ready_transport(*client_));
        generation_ = client_->lock_connection().state.phase.generation;
        task_ = spawn_heartbeat_task(client_, app_, channels_->control_sender, generation_);
    }
    // The heartbeats queued so far, as frame texts, taken off the queue.
    std::vector<std::string> take_queued() {
        std::vector<std::string> out;
        while (auto message = channels_->control_receiver.try_recv())
            out.push_back(core::types::encode_message(message->message).value());
        return out;
    }
    bool heartbeats_queued(std::size_t count) {
        std::size_t seen = 0;
        return tovalo::testing::eventually([&] {
            seen += take_queued().size();
            return seen >= count;
        }, 10000ms);
    }
    void next_tick() { tovalo::testing::advance_when_asleep(*runtime_, *clock_, 1, 15s); }
    bool ended() const { return tovalo::testing::eventually([this] { return task_.is_finished(); }, 10000ms); }
    std::string logs() const { return platform::log::capture_peek(); }
    std::size_t disabled_statuses() const {
        std::size_t n = 0;
        for (const auto& e : app_->emitted())
            n += e.event == "device-link-status" &&
                 e.payload_json == R"({"message":"Remote access has been disabled in settings.","status":"disabled"})";
        return n;
    }

    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> runtime_ = tovalo::testing::make_runtime(clock_);
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<RelayDeviceLinkClient> client_;
    std::uint64_t generation_ = 0;
    std::optional<RelayDeviceLinkClient::OpenedChannelsForTests> channels_;
    platform::async::TaskHandle<> task_;
};

TEST_F(HeartbeatTest, ItBeatsAtOnceAndEveryIntervalUntilMoreThanTheSilenceLimitPassed) {
    // No database yet: remote access counts as allowed.
    start();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !take_queued().empty(); }, 10000ms));
    next_tick();
    ASSERT_TRUE(heartbeats_queued(1));
    next_tick();
    ASSERT_TRUE(heartbeats_queued(1));
    // 45 seconds without inbound traffic is not yet too long.
    next_tick();
    ASSERT_TRUE(heartbeats_queued(1));
    EXPECT_FALSE(task_.is_finished());
    next_tick();
    ASSERT_TRUE(ended());
    EXPECT_TRUE(take_queued().empty());
    EXPECT_NE(logs().find("WARN app::services::device_link_client::lifecycle::heartbeat: Device link transport received "
                          "no inbound traffic for 45 seconds; reconnecting"),
              std::string::npos)
        << logs();
}

TEST_F(HeartbeatTest, TheFrameIsTheOnlineHeartbeatAndActivityKeepsTheTransport) {
    start();
    std::vector<std::string> first;
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        first = take_queued();
        return !first.empty();
    }, 10000ms));
    EXPECT_EQ(first, std::vector<std::string>{kHeartbeatText});
    for (int i = 0; i < 6; ++i) {
        client_->mark_transport_activity(generation_);
        next_tick();
        ASSERT_TRUE(heartbeats_queued(1));
    }
    EXPECT_FALSE(task_.is_finished());
}

TEST_F(HeartbeatTest, AnOlderTransportsHeartbeatNeverReportsSilence) {
    start();
    ASSERT_TRUE(heartbeats_queued(1));
    // A newer transport takes over; this heartbeat's queue stays open.
    (void)client_->begin_connection();
    for (int i = 0; i < 5; ++i) {
        next_tick();
        ASSERT_TRUE(heartbeats_queued(1));
    }
    EXPECT_FALSE(task_.is_finished());
    EXPECT_EQ(logs().find("no inbound traffic"), std::string::npos) << logs();
}

TEST_F(HeartbeatTest, SwitchingRemoteAccessOffEndsItWithOneDisabledStatus) {
    auto settings = std::make_shared<db_utils::SettingsRepository>(pool_);
    ASSERT_TRUE(app_->manage(settings));
    ASSERT_TRUE(settings->update_device_settings(runtime::DeviceSettings{true}));
    start();
    ASSERT_TRUE(heartbeats_queued(1));
    ASSERT_TRUE(settings->update_device_settings(runtime::DeviceSettings{false}));
    next_tick();
    ASSERT_TRUE(ended());
    EXPECT_TRUE(take_queued().empty());
    EXPECT_EQ(disabled_statuses(), 1u);
    EXPECT_NE(logs().find("Remote access disabled, emitting device-link-status: disabled"), std::string::npos) << logs();
}

TEST_F(HeartbeatTest, ACongestedControlQueueEndsItAndTheTransport) {
    generation_ = client_->begin_connection();
    auto opened = client_->open_channels_for_tests(generation_);
    ASSERT_TRUE(opened.has_value());
    for (std::size_t i = 0; i < relay::ws_sender::kControlQueueCapacity; ++i)
        ASSERT_TRUE(opened->control_sender.try_send(core::types::message::Ping{}).has_value());
    channels_.emplace(std::move(*opened));
    task_ = spawn_heartbeat_task(client_, app_, channels_->control_sender, generation_);
    ASSERT_TRUE(ended());
    EXPECT_EQ(channels_->control_sender.failure()->failure(),
              "control message admission failed: control channel is full");
}

} // namespace
} // namespace tovalo::services::device_link_client::lifecycle::heartbeat
