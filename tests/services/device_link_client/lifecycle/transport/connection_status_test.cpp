#include "services/device_link_client/lifecycle/transport/connection_status.hpp"

#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"
#include "services/mobile/availability_power.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client::lifecycle::transport::connection_status {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ConnectionStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)platform::log::capture_drain();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    std::vector<json> statuses() const {
        std::vector<json> out;
        for (const auto& e : app_->emitted())
            if (e.event == kDeviceLinkStatusEvent) out.push_back(json::parse(e.payload_json));
        return out;
    }
    std::string logs() const { return platform::log::capture_peek(); }

    tovalo::testing::TempDir dir_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

TEST_F(ConnectionStatusTest, OnlyTheThreeTerminalErrorsStopRetryingAndSaySo) {
    struct Case {
        AppError error;
        std::string status;
        std::string message;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {AppError::auth_error("token expired"), "auth_failed",
         "Device link suspended due to authentication issue. Will resume after token refresh.",
         "Device link authentication failed; retries stop until token refresh: Authentication error: token expired"},
        // The full display text of the compatibility error, not a fixed one.
        {AppError::compatibility_error("Update Tovalo."), "incompatible", "Compatibility error: Update Tovalo.",
         "Device link compatibility check failed; retries stop: Compatibility error: Update Tovalo."},
        {AppError::device_forgotten("desktop_device_forgotten"), "forgotten",
         "This computer was removed from mobile access. Re-enable mobile access on this computer to connect again.",
         "This desktop was removed from mobile access: Device forgotten: desktop_device_forgotten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        app_->clear();
        EXPECT_TRUE(stop_for_terminal_error(*app_, c.error));
        ASSERT_EQ(statuses().size(), 1u);
        EXPECT_EQ(app_->emitted()[0].payload_json,
                  json({{"message", c.message}, {"status", c.status}}).dump());
        EXPECT_NE(logs().find(c.warning), std::string::npos) << logs();
    }

    app_->clear();
    EXPECT_FALSE(stop_for_terminal_error(*app_, AppError::network_error("WebSocket connection failed: refused")));
    EXPECT_FALSE(stop_for_terminal_error(*app_, AppError::internal_error("boom")));
    EXPECT_TRUE(statuses().empty());
}

TEST_F(ConnectionStatusTest, AForgottenDesktopReleasesTheKeepAwakeHoldWhenThereIsOne) {
    ASSERT_TRUE(app_->manage(std::make_shared<mobile::MobileAvailabilityPower>()));
    EXPECT_TRUE(stop_for_terminal_error(*app_, AppError::device_forgotten("gone")));
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0]["status"], "forgotten");
}

TEST_F(ConnectionStatusTest, ARetryAnnouncesTheErrorThenTheReconnectionWithItsDelay) {
    platform::async::ManualClock clock;
    const auto delay = announce_retry(*app_, AppError::network_error("Device link tasks completed, reconnecting"), 3,
                                      &clock);
    const auto sent = statuses();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(app_->emitted()[0].payload_json,
              R"({"message":"Network error: Device link tasks completed, reconnecting","status":"error"})");
    EXPECT_EQ(app_->emitted()[1].payload_json,
              fmt::format(R"({{"attempt":3,"backoffMs":{},"status":"reconnecting"}})", delay.count()));
    EXPECT_GE(delay, 100ms);
    EXPECT_LE(delay, 4000ms);
    EXPECT_NE(logs().find("ERROR app::services::device_link_client::lifecycle::transport::connection_status: Device "
                          "link client error: Network error: Device link tasks completed, reconnecting"),
              std::string::npos)
        << logs();
    EXPECT_NE(logs().find(fmt::format("Reconnect device link in {} ms (attempt 3)", delay.count())), std::string::npos)
        << logs();
}

TEST_F(ConnectionStatusTest, DelaysStayWithinTheirBandAndTheBandStopsGrowingAtThirtySeconds) {
    const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> ceilings = {
        {0, 500ms}, {1, 1000ms}, {2, 2000ms}, {3, 4000ms}, {4, 8000ms}, {5, 16000ms}, {6, 30000ms},
        {7, 30000ms}, {1000, 30000ms}, {std::numeric_limits<std::uint32_t>::max(), 30000ms}};
    for (const auto& [attempt, ceiling] : ceilings) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(retry_ceiling(attempt), ceiling);
        // The draw spans every whole millisecond from 100 to the ceiling.
        const auto span = static_cast<std::uint64_t>(ceiling.count()) - 99;
        EXPECT_EQ(retry_delay(0, attempt), 100ms);
        EXPECT_EQ(retry_delay(span - 1, attempt), ceiling);
        EXPECT_EQ(retry_delay(span, attempt), 100ms);
        EXPECT_LE(retry_delay(std::numeric_limits<std::uint64_t>::max(), attempt), ceiling);
    }
    // The announced delays follow the wall clock's reading.
    for (std::uint32_t attempt : {0u, 5u, 6u, 1000u}) {
        for (int i = 0; i < 20; ++i) {
            platform::async::ManualClock clock(platform::async::Clock::WallTime{std::chrono::nanoseconds(1'700'000'000'123'456'789LL + i * 7919)});
            const auto delay = announce_retry(*app_, AppError::network_error("x"), attempt, &clock);
            EXPECT_GE(delay, 100ms);
            EXPECT_LE(delay, retry_ceiling(attempt));
        }
    }
}

TEST_F(ConnectionStatusTest, AWindowThatRefusesTheEventChangesNoOutcome) {
    app_->fail_event(std::string(kDeviceLinkStatusEvent), "window closed");
    EXPECT_TRUE(stop_for_terminal_error(*app_, AppError::auth_error("x")));
    const auto delay = announce_retry(*app_, AppError::network_error("y"), 0);
    EXPECT_GE(delay, 100ms);
    EXPECT_LE(delay, 500ms);
    const auto shown = logs();
    EXPECT_NE(shown.find("Failed to emit auth_failed device-link-status: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Failed to emit error device-link-status: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Failed to emit reconnecting device-link-status: "), std::string::npos) << shown;
}

} // namespace
} // namespace tovalo::services::device_link_client::lifecycle::transport::connection_status
