// The "system" namespace as a mobile client reaches it: through the remote
// API's entry with the program's system dispatcher in its slot, on a real
// database with the settings repository, under the application handle that
// start-up stores for the whole process.
#pragma once

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/system/dispatch.hpp"
#include "remote_api/router/request_policy.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::remote_api::handlers::system::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

class SystemNamespaceTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (HasFatalFailure()) return;
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_ = make_app(true);
        platform::shell::reset_global_app_handle_for_tests();
        ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
        (void)platform::log::capture_drain();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        platform::shell::reset_global_app_handle_for_tests();
        if (manual_clock_) platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    // An application as start-up leaves it; without the database when `with_database` is false.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> make_app(bool with_database) {
        auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "app");
        if (with_database) {
            app->manage(pool_);
            app->manage(settings_);
        }
        app->manage<agents::codex::app_server::registry::CodexAppServerRegistry>(registry_);
        auto dispatchers = std::make_shared<NamespaceDispatchers>();
        dispatchers->system = &dispatch;
        app->manage(dispatchers);
        return app;
    }

    // The shared runtime's clock (the ping's time, the usage caches, the
    // sample window) from now on; the system clock again after the test.
    platform::async::ManualClock& manual_clock() {
        if (!manual_clock_) {
            manual_clock_ = std::make_shared<platform::async::ManualClock>();
            platform::async::Runtime::set_global_clock_for_tests(manual_clock_);
        }
        return *manual_clock_;
    }

    // A mutating method gets a fresh idempotency key of its own.
    RpcResponse call(std::string method, json params = json::object()) {
        return call_on(app_, std::move(method), std::move(params));
    }
    RpcResponse call_on(std::shared_ptr<platform::shell::AppHandle> app, std::string method, json params) {
        std::optional<std::string> key;
        if (router::request_policy::is_mutating_method(method)) key = "key-" + std::to_string(++keys_);
        RpcRequest request{std::move(method), "c-" + std::to_string(++calls_), std::move(key), std::move(params)};
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            desktop_command_handler::dispatch_remote_command(std::move(request), std::move(app), user_), 60s);
        if (!done) throw std::runtime_error("the remote call did not end");
        return std::move(*done);
    }

    // The result, or {"code", "message"} of the error.
    static json answer(const RpcResponse& response) {
        if (response.error) return json{{"code", response.error->code}, {"message", response.error->message}};
        return response.result.value_or(json());
    }
    json ask(std::string method, json params = json::object()) { return answer(call(std::move(method), std::move(params))); }
    static json refusal(int code, std::string message) { return json{{"code", code}, {"message", std::move(message)}}; }

    std::optional<std::string> stored(std::string_view key) const { return MUST(settings_->get_setting(key)); }
    void store(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_->set_setting(key, value)); }
    std::string logs() const { return platform::log::capture_peek(); }
    // Every event emitted, as "name payload".
    std::vector<std::string> announcements() const {
        std::vector<std::string> out;
        for (const auto& e : app_->emitted()) out.push_back(e.event + " " + e.payload_json);
        return out;
    }

    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<agents::codex::app_server::registry::CodexAppServerRegistry> registry_ =
        std::make_shared<agents::codex::app_server::registry::client_lifecycle::AppCodexAppServerRegistry>();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_;
    std::shared_ptr<platform::async::ManualClock> manual_clock_;
    UserContext user_{"user-1", "device-1", {"rpc"}};
    int keys_ = 0;
    int calls_ = 0;
};

} // namespace tovalo::remote_api::handlers::system::testing
