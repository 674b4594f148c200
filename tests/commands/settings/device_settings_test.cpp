#include "commands/settings/device_settings.hpp"

#include "auth/device_id_manager.hpp"
#include "auth/device_link/session_persistence.hpp"
#include "platform/sql/sql.hpp"
#include "services/device_link_client/client.hpp"
#include "services/device_link_client/core/types.hpp"
#include "services/mobile/availability_power.hpp"
#include "settings_fixture.hpp"

#include "platform/async/runtime.hpp"

#include <fstream>
#include <mutex>
#include <thread>

namespace tovalo::commands::settings {
namespace {

using nlohmann::json;

// A relay connection as the remote-access switch sees it: admissions answer
// as scripted; a revocation on a connected transport writes one visibility
// frame and then closes, on a transport that is not ready it fails as the
// link does. What went out is kept as frames ("event <type> <payload>", "close").
class ScriptedLink final : public services::device_link_client::DeviceLinkClient {
public:
    void set_server_url(std::string) override {}
    std::string server_url() const override { return "https://eu.api.tovalo.app"; }
    bool is_connected() const override { return connected; }
    bool transport_is_stale(std::chrono::milliseconds) const override { return false; }
    platform::async::Task<std::uint64_t> disconnect_transport() override {
        connected = false;
        co_return ++generation;
    }
    platform::async::Task<void> shutdown() override {
        (void)co_await disconnect_transport();
    }
    Result<void> admit_event_with_transport_recovery(std::string_view event_type, const nlohmann::json& payload,
                                                     bool recover_transport) override {
        std::lock_guard lock(mutex);
        recoveries.push_back(recover_transport);
        if (admission) return Err(*admission);
        frames.push_back(fmt::format("event {} {}", event_type, payload.dump()));
        return {};
    }
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override {
        ++revocations;
        if (!connected) {
            (void)co_await disconnect_transport();
            co_return Err(AppError::network_error("Device link transport is not ready; remote-access revocation was not sent"));
        }
        {
            std::lock_guard lock(mutex);
            frames.push_back(R"(event device-visibility-updated {"visible":false})");
            frames.push_back("close");
        }
        (void)co_await disconnect_transport();
        co_return Result<void>{};
    }

    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<int> revocations{0};
    std::optional<AppError> admission;
    std::mutex mutex;
    std::vector<std::string> frames;
    std::vector<bool> recoveries;
};

class DeviceSettingsTest : public tovalo::testing::SettingsCommandsTest {
protected:
    void SetUp() override {
        SettingsCommandsTest::SetUp();
        auth::device_id_manager::forget_cached_id_for_tests();
        shell->manage<services::mobile::MobileAvailabilityPower>(std::make_shared<services::mobile::MobileAvailabilityPower>());
    }
    void TearDown() override {
        auth::device_id_manager::forget_cached_id_for_tests();
        SettingsCommandsTest::TearDown();
    }

    platform::shell::IpcAnswer update(bool allow) {
        return call("update_device_settings", json{{"settings", {{"allowRemoteAccess", allow}}}}.dump());
    }
    std::filesystem::path session_file() const {
        return shell->directories().local_data / tovalo::auth::device_link::session_persistence::kSessionFileName;
    }
    std::filesystem::path device_id_file() const {
        return shell->directories().local_data / auth::device_id_manager::kDeviceIdFileName;
    }
    void write_identity() {
        std::filesystem::create_directories(shell->directories().local_data);
        std::ofstream(session_file()) << R"({"sessionId":"s","resumeToken":"r"})";
        std::ofstream(device_id_file()) << "3f1c8a52-6a43-4f4e-9c51-0d5f4c1b2a77";
        store(db_utils::kDeviceForgottenByServerKey, "true");
    }
    // Bounded wait for a log line written by a background task.
    bool wait_for_log(std::string_view text) {
        for (int i = 0; i < 2000; ++i) {
            if (logs().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(DeviceSettingsTest, TheSwitchReadsTrueOnlyForExactTrue) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"TRUE", false}, {"1", false}, {"true ", false}, {"true", true}};
    for (const auto& [row, allowed] : cases) {
        SCOPED_TRACE(row.value_or("no row"));
        if (row) store(db_utils::kDeviceAllowRemoteAccessKey, *row);
        auto answer = call("get_device_settings");
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(json::parse(answer.json), json({{"allowRemoteAccess", allowed}}));
    }
}

TEST_F(DeviceSettingsTest, AllowingAgainReplacesAForgottenIdentity) {
    write_identity();
    auto on = update(true);
    ASSERT_TRUE(on.ok) << on.json;
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_FALSE(std::filesystem::exists(device_id_file()));
    EXPECT_EQ(stored(db_utils::kDeviceForgottenByServerKey), std::nullopt);
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "true");

    write_identity();
    auto off = update(false);
    ASSERT_TRUE(off.ok) << off.json;
    EXPECT_TRUE(std::filesystem::exists(session_file()));
    EXPECT_TRUE(std::filesystem::exists(device_id_file()));
    EXPECT_EQ(stored(db_utils::kDeviceForgottenByServerKey), "true");
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "false");
}

TEST_F(DeviceSettingsTest, FailuresBeforeTheSwitchIsStoredLeaveItUnchanged) {
    store(db_utils::kDeviceAllowRemoteAccessKey, "false");
    // The device id cannot be deleted: its path is a folder with content.
    write_identity();
    std::filesystem::remove(device_id_file());
    std::filesystem::create_directories(device_id_file() / "inside");
    auto answer = update(true);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(json::parse(answer.json)["code"], "CONFIG_ERROR") << answer.json;
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(stored(db_utils::kDeviceForgottenByServerKey), "true");
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "false");

    std::filesystem::remove_all(device_id_file());
    refuse_writes_of(db_utils::kDeviceAllowRemoteAccessKey);
    auto refused = update(true);
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(json::parse(refused.json)["message"].get<std::string>().find("refused by the test"), std::string::npos);
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "false");

    auto bad = call("update_device_settings", R"({"settings":{"allowRemoteAccess":"yes"}})");
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.json.find("invalid args `settings` for command `update_device_settings`"), std::string::npos);
}

TEST_F(DeviceSettingsTest, TurningOffRevokesOnceWhateverTheTransport) {
    auto link = std::make_shared<ScriptedLink>();
    shell->manage<services::device_link_client::DeviceLinkClient>(link);

    // No transport: the revocation fails, the switch is still off.
    auto off = update(false);
    ASSERT_TRUE(off.ok) << off.json;
    EXPECT_EQ(off.json, "null");
    EXPECT_EQ(link->revocations, 1);
    EXPECT_TRUE(link->frames.empty());
    EXPECT_NE(logs().find("Remote access is disabled locally, but the server revocation frame failed: "
                          "NetworkError(\"Device link transport is not ready; remote-access revocation was not sent\")"),
              std::string::npos)
        << logs();

    // Connected: exactly one visibility frame, then the close; nothing is started.
    (void)platform::log::capture_drain();
    link->connected = true;
    ASSERT_TRUE(update(false).ok);
    EXPECT_EQ(link->revocations, 2);
    EXPECT_EQ(link->frames, (std::vector<std::string>{R"(event device-visibility-updated {"visible":false})", "close"}));
    EXPECT_FALSE(link->connected);
    EXPECT_EQ(logs().find("revocation frame failed"), std::string::npos);
    EXPECT_EQ(logs().find("Starting DeviceLinkClient connection"), std::string::npos);
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "false");
}

TEST_F(DeviceSettingsTest, TurningOnAnnouncesVisibilityAndStartsTheLink) {
    auto link = std::make_shared<ScriptedLink>();
    shell->manage<services::device_link_client::DeviceLinkClient>(link);
    // The start task finds the database, remote access and no sign-in.
    shell->manage<platform::sql::Pool>(pool_);

    const std::vector<std::optional<AppError>> admissions = {
        std::nullopt,
        AppError::network_error("Device link client not connected"),
        AppError::network_error("Device link event transport closed"),
        AppError::network_error("control channel is full"),
        AppError::network_error("control channel admission timed out"),
    };
    for (const auto& admission : admissions) {
        SCOPED_TRACE(admission ? admission->detail() : "admitted");
        (void)platform::log::capture_drain();
        link->frames.clear();
        link->recoveries.clear();
        link->admission = admission;
        auto on = update(true);
        ASSERT_TRUE(on.ok) << on.json;
        EXPECT_EQ(on.json, "null");
        EXPECT_EQ(link->recoveries, std::vector<bool>{false});
        EXPECT_EQ(link->revocations, 0);
        if (admission) {
            EXPECT_TRUE(link->frames.empty());
            EXPECT_NE(logs().find(fmt::format("Failed to send device visibility event after settings update: {}",
                                              admission->debug_string())),
                      std::string::npos)
                << logs();
        } else {
            EXPECT_EQ(link->frames, std::vector<std::string>{R"(event device-visibility-updated {"visible":true})"});
            EXPECT_EQ(logs().find("Failed to send device visibility event"), std::string::npos);
        }
        EXPECT_TRUE(wait_for_log("No authentication token available, skipping DeviceLinkClient")) << logs();
    }
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "true");
}

TEST_F(DeviceSettingsTest, TheRelayClientWithoutATransportAnswersNotConnectedAndSendsNoRevocation) {
    auto client = services::device_link_client::new_device_link_client(shell, "https://eu.api.tovalo.app");
    ASSERT_TRUE(shell->manage<services::device_link_client::DeviceLinkClient>(client));
    shell->manage<platform::sql::Pool>(pool_);

    ASSERT_TRUE(update(true).ok);
    EXPECT_NE(logs().find("Failed to send device visibility event after settings update: "
                          "NetworkError(\"Device link client not connected\")"),
              std::string::npos)
        << logs();
    EXPECT_TRUE(wait_for_log("No authentication token available, skipping DeviceLinkClient")) << logs();

    ASSERT_TRUE(update(false).ok);
    EXPECT_NE(logs().find("Revoking remote access and shutting down DeviceLinkClient"), std::string::npos) << logs();
    EXPECT_NE(logs().find("Remote access is disabled locally, but the server revocation frame failed: "
                          "NetworkError(\"Device link transport is not ready; remote-access revocation was not sent\")"),
              std::string::npos)
        << logs();
    EXPECT_FALSE(client->is_connected());
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "false");
}

TEST_F(DeviceSettingsTest, WithoutALinkClientOnlyTheSwitchAndTheStartHappen) {
    auto on = update(true);
    ASSERT_TRUE(on.ok) << on.json;
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "true");
    EXPECT_TRUE(wait_for_log("SQLite pool not yet available, deferring DeviceLinkClient start")) << logs();
    ASSERT_TRUE(update(false).ok);
    EXPECT_EQ(stored(db_utils::kDeviceAllowRemoteAccessKey), "false");
    EXPECT_EQ(logs().find("WARN "), std::string::npos) << logs();
}

} // namespace
} // namespace tovalo::commands::settings
