#include "services/device_link_client/relay_client.hpp"

#include "db_utils/settings_repository.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/websocket.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::device_link_client {
namespace {

using namespace std::chrono_literals;
using namespace tovalo::testing::relay;
using core::connection_state::ConnectionPhase;
using tovalo::testing::RelayFrame;
namespace msg = core::types::message;

constexpr const char* kRevocationText =
    R"({"type":"event","payload":{"eventType":"device-visibility-updated","payload":{"visible":false}}})";

// Never ends by itself: only an abort does.
platform::async::Task<void> wait_for_ever() { co_await platform::async::sleep(std::chrono::hours(24)); }

class ClientShutdownTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        (void)platform::log::capture_drain();
        make_client(lifecycle::DeviceLinkTimings{});
    }
    void TearDown() override {
        for (auto& task : tasks_) {
            task.abort();
            (void)tovalo::testing::run(*runtime_, task.join());
        }
        (void)platform::log::capture_take();
    }

    void make_client(lifecycle::DeviceLinkTimings timings) {
        RelayDeviceLinkClientOptions options;
        options.clock = clock_;
        options.runtime = runtime_.get();
        options.timings = timings;
        client_ = std::make_shared<RelayDeviceLinkClient>(app_, "https://eu.api.tovalo.app", options);
    }
    RelayDeviceLinkClient::OpenedChannelsForTests ready_transport() { return open_ready_transport(*client_); }
    std::uint64_t generation() { return client_->lock_connection().state.phase.generation; }
    ConnectionPhase phase() { return client_->lock_connection().state.phase; }
    platform::async::TaskHandle<> long_task() {
        auto task = platform::async::spawn_with_handle(*runtime_, wait_for_ever());
        tasks_.push_back(task);
        return task;
    }
    void install_listener(RelayDeviceLinkClient::OpenedChannelsForTests& opened) {
        auto events = client_->lock_connection().state.event_sender;
        ASSERT_TRUE(events.has_value());
        ASSERT_TRUE(client_->replace_event_listener(generation(), *events, opened.control_sender.failure()));
    }
    // Emits one desktop event; whether the transport's queue took it.
    bool forwarded(RelayDeviceLinkClient::OpenedChannelsForTests& opened) {
        (void)app_->emit("device-link-event", nlohmann::json{{"type", "chat:outbox-updated"}, {"payload", {{"n", 1}}}});
        return opened.event_receiver.try_take_next().has_value();
    }
    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(*runtime_, std::move(task));
    }
    std::string logs() const { return platform::log::capture_peek(); }

    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> runtime_ = tovalo::testing::make_runtime(clock_);
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<RelayDeviceLinkClient> client_;
    std::vector<platform::async::TaskHandle<>> tasks_;
};

TEST_F(ClientShutdownTest, ATeardownTouchesOnlyTheGenerationItNames) {
    auto opened = ready_transport();
    const auto current = generation();
    install_listener(opened);
    auto request = long_task();
    client_->track_relay_rpc_task(request);
    const auto applied = client_->apply_timeline_interest_update(interest_update(*clock_, "s1", true, 1));
    ASSERT_TRUE(applied.has_value());

    // A late teardown of an earlier transport changes nothing here.
    run(client_->clear_connection_state(current - 1));
    EXPECT_EQ(phase(), ConnectionPhase::ready(current));
    EXPECT_TRUE(forwarded(opened));
    EXPECT_FALSE(request.is_finished());
    EXPECT_TRUE(client_->current_session_capability_at("s1", clock_->monotonic_now()).has_value());

    run(client_->clear_connection_state(current));
    EXPECT_EQ(phase(), ConnectionPhase::disconnected());
    EXPECT_TRUE(request.is_finished());
    EXPECT_FALSE(client_->current_session_capability_at("s1", clock_->monotonic_now()).has_value());
    EXPECT_FALSE(forwarded(opened)) << "the listener of that transport is gone";
    EXPECT_TRUE(client_->relay_rpc_shutdown_marked());

    // Until a transport opens its channels again, a new request is aborted as it is tracked.
    auto late = long_task();
    client_->track_relay_rpc_task(late);
    EXPECT_TRUE(tovalo::testing::eventually([&] { return late.is_finished(); }));
    auto next = ready_transport();
    auto kept = long_task();
    client_->track_relay_rpc_task(kept);
    EXPECT_FALSE(kept.is_finished());
}

TEST_F(ClientShutdownTest, ANewerTransportSurvivesTheTeardownOfTheOneItReplaced) {
    auto first = ready_transport();
    const auto old_generation = generation();
    install_listener(first);
    auto second = ready_transport();
    install_listener(second);
    run(client_->clear_connection_state(old_generation));
    EXPECT_TRUE(client_->is_connected());
    EXPECT_TRUE(forwarded(second));
    EXPECT_FALSE(client_->relay_rpc_shutdown_marked());
}

TEST_F(ClientShutdownTest, AbortAndWaitEndsTheTasksPresentAndSkipsAnEmptyHeartbeat) {
    DeviceLinkTransportTasks tasks;
    tasks.sender = long_task();
    tasks.receiver = long_task();
    const auto sender = tasks.sender;
    const auto receiver = tasks.receiver;
    run(tasks.abort_and_wait());
    EXPECT_TRUE(sender.is_finished());
    EXPECT_TRUE(receiver.is_finished());
    EXPECT_FALSE(tasks.sender);
    EXPECT_FALSE(tasks.receiver);
}

TEST_F(ClientShutdownTest, DisconnectingWithoutATransportStillStopsAndAbortsRequests) {
    auto request = long_task();
    client_->track_relay_rpc_task(request);
    EXPECT_EQ(run(client_->disconnect_transport()), 1u);
    EXPECT_TRUE(request.is_finished());
    EXPECT_EQ(logs().find("WARN"), std::string::npos) << logs();
    run(client_->shutdown());
    EXPECT_EQ(client_->stop_generation(), 2u);
    EXPECT_NE(logs().find("INFO app::services::device_link_client::lifecycle::client_shutdown: Shutting down "
                          "DeviceLinkClient"),
              std::string::npos);
}

TEST_F(ClientShutdownTest, DisconnectingATransportAsksItsSenderToClose) {
    auto opened = ready_transport();
    (void)run(client_->disconnect_transport());
    auto message = opened.control_receiver.try_recv();
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::holds_alternative<msg::Shutdown>(message->message));
    EXPECT_FALSE(client_->is_connected());

    // A queue that never makes room: the request is given up after the bound.
    auto full = ready_transport();
    for (std::size_t i = 0; i < relay::ws_sender::kControlQueueCapacity; ++i)
        ASSERT_TRUE(full.control_sender.try_send(msg::Ping{}).has_value());
    auto disconnecting = tovalo::testing::start(*runtime_, client_->disconnect_transport());
    tovalo::testing::advance_when_asleep(*runtime_, *clock_, 1, 5s);
    ASSERT_TRUE(disconnecting.wait());
    EXPECT_NE(logs().find("WARN app::services::device_link_client::lifecycle::client_shutdown: Timed out sending "
                          "DeviceLinkClient shutdown request after 5s"),
              std::string::npos)
        << logs();
}

TEST_F(ClientShutdownTest, ARevocationBeforeRegistrationSendsNothingAndStillDisconnects) {
    const auto generation = client_->begin_connection();
    auto opened = client_->open_channels_for_tests(generation);
    ASSERT_TRUE(opened.has_value());
    const auto revoked = run(client_->revoke_remote_access_and_shutdown());
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().to_string(),
              "Network error: Device link transport is not ready; remote-access revocation was not sent");
    EXPECT_EQ(phase(), ConnectionPhase::disconnected());
    EXPECT_EQ(client_->stop_generation(), 1u);
    auto queued = opened->control_receiver.try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_TRUE(std::holds_alternative<msg::Shutdown>(queued->message)) << "only the stop marker, no revocation";
}

TEST_F(ClientShutdownTest, ARevocationThatNobodyWritesIsReportedAfterTheBound) {
    auto opened = ready_transport();
    auto revoking = tovalo::testing::start(*runtime_, client_->revoke_remote_access_and_shutdown());
    tovalo::testing::advance_when_asleep(*runtime_, *clock_, 1, 5s);
    ASSERT_TRUE(revoking.wait());
    const auto revoked = revoking.take();
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().to_string(),
              "Network error: Failed to send remote-access revocation before shutdown: control channel admission timed out");
    EXPECT_EQ(opened.control_sender.failure()->failure(),
              "remote-access revocation send failed: control channel admission timed out");
    EXPECT_FALSE(client_->is_connected());
}

class RevocationOverTheRelayTest : public ClientShutdownTest {
protected:
    // A ready transport whose sender writes to the fake relay.
    void start_sender(RelayDeviceLinkClient::OpenedChannelsForTests opened) {
        platform::net::WebSocketRequest request;
        request.url = server_.relay_url();
        auto connected = run(platform::net::connect_websocket(std::move(request)));
        ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
        reader_.emplace(std::move(connected->reader));
        ASSERT_TRUE(server_.relay().wait_for_connections(1));
        auto sender = relay::ws_sender::spawn_sender_task(
            *runtime_, std::move(connected->writer), std::move(opened.control_receiver), opened.control_sender.failure(),
            std::move(opened.frame_receiver), std::move(opened.event_receiver), client_->timings().sender);
        tasks_.push_back(sender);
    }

    tovalo::testing::FakeProductServer server_;
    std::optional<platform::net::WebSocketReader> reader_;
};

TEST_F(RevocationOverTheRelayTest, TheRevocationIsWrittenThenTheCloseAndTheTransportDetached) {
    start_sender(ready_transport());
    const auto revoked = run(client_->revoke_remote_access_and_shutdown());
    ASSERT_TRUE(revoked.has_value()) << revoked.error().to_string();
    ASSERT_TRUE(server_.relay().wait_for([](const auto& frames) {
        return frames.size() >= 2 && frames.back().kind == RelayFrame::Kind::Close;
    }));
    const auto frames = server_.relay().frames();
    EXPECT_EQ(frames[frames.size() - 2].data, kRevocationText);
    EXPECT_FALSE(frames.back().close_code.has_value());
    EXPECT_FALSE(client_->is_connected());
    EXPECT_EQ(client_->stop_generation(), 1u);
}

TEST_F(RevocationOverTheRelayTest, ARevocationBehindAFailedWriteReportsTheTransportFailure) {
    lifecycle::DeviceLinkTimings timings;
    timings.control_admission = 30s;
    make_client(timings);
    auto opened = ready_transport();
    auto sender = opened.control_sender;
    server_.relay().go_silent();
    msg::RpcResponse big;
    big.payload.client_id = "c1";
    big.payload.id = "r1";
    big.payload.result = nlohmann::json(std::string(24 * 1024 * 1024, 'x'));
    ASSERT_TRUE(sender.try_send(std::move(big)).has_value());
    start_sender(std::move(opened));

    auto revoking = tovalo::testing::start(*runtime_, client_->revoke_remote_access_and_shutdown());
    // The large write waits on its 10-second deadline, the revocation on its 30.
    tovalo::testing::advance_when_asleep(*runtime_, *clock_, 2, 10s);
    ASSERT_TRUE(revoking.wait());
    const auto revoked = revoking.take();
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().to_string(),
              "Network error: Failed to send remote-access revocation before shutdown: control transport failed");
    EXPECT_EQ(sender.failure()->failure(), "control frame send failed");
}

TEST_F(ClientShutdownTest, TheDeviceIsVisibleOnlyWhenTheSettingsSaySo) {
    EXPECT_FALSE(run(client_->is_device_visible())) << "no database yet";
    auto settings = std::make_shared<db_utils::SettingsRepository>(pool_);
    ASSERT_TRUE(app_->manage(settings));
    EXPECT_FALSE(run(client_->is_device_visible()));
    ASSERT_TRUE(settings->update_device_settings(runtime::DeviceSettings{true}));
    EXPECT_TRUE(run(client_->is_device_visible()));
    exec("DROP TABLE app_settings");
    EXPECT_FALSE(run(client_->is_device_visible())) << "a failed read";
}

} // namespace
} // namespace tovalo::services::device_link_client
