#include "services/device_link_client/lifecycle/transport/device_registration.hpp"

#include "auth/device_id_manager.hpp"
#include "db_utils/settings_repository.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "support/refusing_port.hpp"
#include "services/mobile/availability_power.hpp"
#include "utils/device/name.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client::lifecycle::transport::device_registration {
namespace {

using namespace std::chrono_literals;
using Step = tovalo::testing::FakeProductServer::Step;
using tovalo::testing::kRegisterDevicePath;

constexpr const char* kToken = "app-token-secret";

class DeviceRegistrationTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        (void)platform::log::capture_drain();
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        ASSERT_TRUE(app_->manage(settings_));
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    Result<void> register_with(std::shared_ptr<platform::shell::AppHandle> app, std::string origin,
                               RegistrationTimeouts timeouts = {}) {
        return tovalo::testing::run(*runtime_,
                                    register_device(std::move(app), std::move(origin), "dev-1", kToken, timeouts));
    }
    Result<void> register_once() { return register_with(app_, server_.origin()); }
    std::string stored(std::string_view key) { return settings_->get_setting(key).value().value_or("<none>"); }
    std::string logs() const { return platform::log::capture_peek(); }
    static std::string shown(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

    tovalo::testing::FakeProductServer server_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::unique_ptr<platform::async::Runtime> runtime_ = tovalo::testing::make_runtime();
};

TEST_F(DeviceRegistrationTest, TheRequestCarriesTheSortedBodyAndTheHeadersInOrder) {
    ASSERT_TRUE(settings_->update_device_settings(runtime::DeviceSettings{true}));
    ASSERT_TRUE(settings_->set_setting(kActiveProjectDirectoryKey, "/work/project"));
    ASSERT_EQ(shown(register_once()), "ok");

    const auto seen = server_.requests(kRegisterDevicePath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    const std::string device_id = auth::device_id_manager::get_or_create(*app_).value();
    const std::vector<std::pair<std::string, std::string>> expected_headers = {
        {"X-Client-Type", "desktop"},
        {"Content-Type", "application/json"},
        {"Authorization", std::string("Bearer ") + kToken},
        {"X-Device-ID", device_id},
        {"X-Token-Binding", device_id},
    };
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : seen[0].headers) {
        for (const auto& [wanted, unused] : expected_headers)
            if (name == wanted) ours.emplace_back(name, value);
    }
    EXPECT_EQ(ours, expected_headers);
    EXPECT_EQ(seen[0].body,
              fmt::format(R"({{"appVersion":"2.0.60","capabilities":{{"activeProjectDirectory":"/work/project",)"
                          R"("maxConcurrentJobs":5,"priorityLevel":5,"supportsMerge":true,"supportsResearch":true,)"
                          R"("supportsTasks":true,"supportsVoice":true}},"deviceName":{},"deviceType":"desktop",)"
                          R"("platform":"linux","platformVersion":"linux","relayEligible":true}})",
                          nlohmann::json(utils::device::get_device_display_name()).dump()));

    const auto shown_logs = logs();
    EXPECT_NE(shown_logs.find("Registering device dev-1 with server " + server_.origin()), std::string::npos)
        << shown_logs;
    EXPECT_NE(shown_logs.find("Device registered successfully (status: 201 Created)"), std::string::npos) << shown_logs;
    EXPECT_EQ(shown_logs.find(kToken), std::string::npos) << "the bearer token is never logged";
}

TEST_F(DeviceRegistrationTest, AnEmptyStoredProjectDirectoryIsSentAndRemoteAccessOffIsNotEligible) {
    ASSERT_TRUE(settings_->set_setting(kActiveProjectDirectoryKey, ""));
    ASSERT_EQ(shown(register_once()), "ok");
    const auto body = nlohmann::json::parse(server_.requests(kRegisterDevicePath).at(0).body);
    EXPECT_EQ(body["capabilities"]["activeProjectDirectory"], "");
    EXPECT_EQ(body["relayEligible"], false);
}

TEST_F(DeviceRegistrationTest, EachAnswerBecomesItsResult) {
    const std::string auth_failed =
        "Authentication error: Authentication failed in background service. Device link connection suspended until "
        "token refresh.";
    const std::vector<std::pair<Step, std::string>> cases = {
        {Step(201, "{}"), "ok"},
        {Step(200, "{}"), "ok"},
        {Step(204, ""), "ok"},
        // Already registered is as good as registered.
        {Step(409, R"({"error":"exists"})"), "ok"},
        {Step(401, "expired"), auth_failed},
        {Step(403, "denied"), auth_failed},
        {Step(404, "no such route"), "Network error: Device registration failed with status 404 Not Found: no such route"},
        {Step(503, ""), "Network error: Device registration failed with status 503 Service Unavailable: "},
        {Step::dropped(), ""},
    };
    for (const auto& [step, expected] : cases) {
        SCOPED_TRACE(step.status);
        server_.script(kRegisterDevicePath, {step});
        const auto result = register_once();
        if (step.drop) {
            EXPECT_EQ(shown(result).rfind("Network error: Device registration request failed: ", 0), 0u)
                << shown(result);
        } else {
            EXPECT_EQ(shown(result), expected);
        }
    }
    EXPECT_NE(logs().find("WARN app::services::device_link_client::lifecycle::transport::device_registration: Device "
                          "registration authentication failed with status 401 Unauthorized"),
              std::string::npos)
        << logs();
}

TEST_F(DeviceRegistrationTest, AnUnexpectedStatusLogsTheBodysStartAndKeepsAllOfItInTheError) {
    const std::string body = std::string(512, 'a') + std::string(1488, 'b');
    server_.script(kRegisterDevicePath, {Step(500, body)});
    const auto result = register_once();
    EXPECT_EQ(shown(result),
              "Network error: Device registration failed with status 500 Internal Server Error: " + body);
    const auto shown_logs = logs();
    EXPECT_NE(shown_logs.find("Register failed: status=500 Internal Server Error body=" + std::string(512, 'a') + "\n"),
              std::string::npos);
    EXPECT_EQ(shown_logs.find("bbb"), std::string::npos);
}

TEST_F(DeviceRegistrationTest, AForgottenDesktopTurnsRemoteAccessOffAndSaysWhy) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"error":{"code":"desktop_device_forgotten","message":"Removed"}})", "desktop_device_forgotten"},
        {"removed by the user", "removed by the user"},
        {"", ""},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        ASSERT_TRUE(settings_->update_device_settings(runtime::DeviceSettings{true}));
        ASSERT_TRUE(settings_->set_device_forgotten_by_server(false));
        server_.script(kRegisterDevicePath, {Step(410, body)});
        const auto result = register_once();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), "DEVICE_FORGOTTEN");
        EXPECT_EQ(result.error().detail(), message);
        EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "false");
        EXPECT_EQ(stored(db_utils::kDeviceForgottenByServerKey), "true");
    }
}

TEST_F(DeviceRegistrationTest, WithoutADatabaseNothingIsReadOrWritten) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "bare");
    ASSERT_TRUE(bare->manage(std::make_shared<mobile::MobileAvailabilityPower>()));
    ASSERT_EQ(shown(register_with(bare, server_.origin())), "ok");
    const auto body = nlohmann::json::parse(server_.requests(kRegisterDevicePath).at(0).body);
    EXPECT_EQ(body["relayEligible"], false);
    EXPECT_FALSE(body["capabilities"].contains("activeProjectDirectory"));

    // Only the keep-awake hold is released.
    server_.script(kRegisterDevicePath, {Step(410, "desktop_device_forgotten")});
    const auto forgotten = register_with(bare, server_.origin());
    EXPECT_EQ(shown(forgotten), "Device forgotten: desktop_device_forgotten");
    EXPECT_EQ(logs().find("Failed to"), std::string::npos) << logs();
}

TEST_F(DeviceRegistrationTest, AServerThatNeverAnswersTimesOutWithTheClientsBound) {
    RelayDeviceLinkClientOptions options;
    options.timings.registration.request = 1s;
    auto client = std::make_shared<RelayDeviceLinkClient>(app_, server_.origin(), options);
    server_.script(kRegisterDevicePath, {Step(201, "{}").held()});
    const auto result = tovalo::testing::run(*runtime_, client->register_device("dev-1", kToken));
    server_.release();
    EXPECT_EQ(shown(result), "Network error: Device registration request timed out after 1 seconds");

    tovalo::testing::RefusingLoopbackPort refusing;
    const auto refused = register_with(app_, "http://" + refusing.host_and_port());
    EXPECT_EQ(shown(refused).rfind("Network error: Device registration request failed: ", 0), 0u) << shown(refused);
}

} // namespace
} // namespace tovalo::services::device_link_client::lifecycle::transport::device_registration
