// An application with a real settings database, a token holder, the proxy
// client slot and a scripted relay client whose connection loop runs until
// its transport is disconnected.
#pragma once

#include "api_clients/server_proxy_slot.hpp"
#include "auth/token_manager.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "services/device_link_client/client.hpp"
#include "services/mobile/availability_power.hpp"
#include "support/fake_secret_store.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tovalo::testing {

class ScriptedDeviceLink final : public services::device_link_client::DeviceLinkClient {
public:
    void set_server_url(std::string server_url) override {
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        // Long enough for an unserialised second caller to arrive meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
            std::lock_guard lock(mutex_);
            url_ = std::move(server_url);
        }
        --in_flight;
    }
    std::string server_url() const override {
        std::lock_guard lock(mutex_);
        return url_;
    }
    bool is_connected() const override { return connected.load(); }
    bool transport_is_stale(std::chrono::milliseconds max_idle) const override {
        EXPECT_EQ(max_idle.count(), 45000);
        return connected.load() && stale.load();
    }
    platform::async::Task<std::uint64_t> disconnect_transport() override {
        ++disconnects;
        connected = false;
        co_return ++transport_generation;
    }
    platform::async::Task<void> shutdown() override { co_return; }
    Result<void> admit_event_with_transport_recovery(std::string_view, const nlohmann::json&, bool) override {
        return {};
    }
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override { co_return Result<void>{}; }

    std::atomic<bool> connected{false};
    std::atomic<bool> stale{false};
    std::atomic<int> disconnects{0};
    std::atomic<std::uint64_t> transport_generation{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};

private:
    mutable std::mutex mutex_;
    std::string url_;
};

class ScriptedDeviceLinkFactory final : public services::device_link_client::DeviceLinkClientFactory {
public:
    std::shared_ptr<services::device_link_client::DeviceLinkClient> create(std::shared_ptr<platform::shell::AppHandle>,
                                                                           std::string server_url) override {
        ++creates;
        link->set_server_url(std::move(server_url));
        return link;
    }
    platform::async::Task<Result<void>> start(std::string server_url, std::shared_ptr<platform::shell::AppHandle>,
                                              std::uint64_t transport_generation) override {
        {
            std::lock_guard lock(mutex);
            started_urls.push_back(server_url);
            started_generations.push_back(transport_generation);
        }
        // Counted once recorded: a test that saw the count reads the server it started with.
        ++starts;
        if (fail) co_return Err(AppError::network_error("relay refused"));
        link->connected = true;
        // The loop of this transport ends once it is disconnected.
        while (link->transport_generation.load() == transport_generation)
            co_await platform::async::sleep(std::chrono::milliseconds(2));
        co_return Result<void>{};
    }

    std::shared_ptr<ScriptedDeviceLink> link = std::make_shared<ScriptedDeviceLink>();
    std::atomic<int> creates{0};
    std::atomic<int> starts{0};
    std::atomic<bool> fail{false};
    std::mutex mutex;
    std::vector<std::string> started_urls;
    std::vector<std::uint64_t> started_generations;
};

class DeviceLinkTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app_ = std::make_shared<RecordingAppHandle>(dir_.path());
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_->manage<platform::sql::Pool>(pool_);
        app_->manage<db_utils::SettingsRepository>(settings_);
        app_->manage<auth::TokenManager>(tokens_);
        app_->manage<services::mobile::MobileAvailabilityPower>(std::make_shared<services::mobile::MobileAvailabilityPower>());
        app_->manage<api_clients::ServerProxyClientSlot>(slot_);
        app_->manage<services::device_link_client::DeviceLinkClientFactory>(factory_);
        (void)platform::log::capture_drain();
    }
    void TearDown() override {
        // Ends a connection loop still running.
        ++factory_->link->transport_generation;
        (void)platform::log::capture_take();
    }

    std::string logs() const { return platform::log::capture_peek(); }
    void set(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_->set_setting(key, value)); }
    void sign_in() { run(platform::async::Runtime::global(), tokens_->set("header.payload.signature")); }
    void select_proxy(std::string url) {
        slot_->set(std::make_shared<api_clients::ServerProxyClient>(std::move(url), nullptr, app_, tokens_));
    }

    ScopedEnv no_e2e_{"TOVALO_E2E_SERVER_URL", nullptr};
    ScopedEnv no_server_{"SERVER_URL", nullptr};
    std::shared_ptr<RecordingAppHandle> app_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<auth::TokenManager> tokens_ = auth::TokenManager::create(std::make_shared<tovalo::testing::FakeSecretStore>());
    std::shared_ptr<api_clients::ServerProxyClientSlot> slot_ = std::make_shared<api_clients::ServerProxyClientSlot>();
    std::shared_ptr<ScriptedDeviceLinkFactory> factory_ = std::make_shared<ScriptedDeviceLinkFactory>();
};

inline std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace tovalo::testing
