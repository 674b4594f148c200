// A namespace of the remote API as a mobile client reaches it: through the
// remote API's entry, on a real database in a temporary directory, with the
// application state the handlers read. A test puts its namespace's
// dispatcher into `dispatchers_`.
#pragma once

#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/remote_call.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tovalo::remote_api::handlers::testing {

class RemoteNamespaceTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (HasFatalFailure()) return;
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_ = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "app");
        app_->manage(pool_);
        app_->manage(settings_);
        app_->manage(std::make_shared<db_utils::SessionRepository>(pool_));
        app_->manage(dispatchers_);
    }

    RpcResponse call(std::string method, nlohmann::json params) {
        return remote_api::testing::call_remote(app_, user_, std::move(method), std::move(params), calls_);
    }
    // The result, or {"code", "message"} of the error.
    static nlohmann::json answer(const RpcResponse& response) {
        if (response.error) return {{"code", response.error->code}, {"message", response.error->message}};
        return response.result.value_or(nlohmann::json());
    }
    nlohmann::json ask(std::string method, nlohmann::json params) {
        return answer(call(std::move(method), std::move(params)));
    }
    static nlohmann::json refusal(int code, std::string message) {
        return {{"code", code}, {"message", std::move(message)}};
    }

    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_;
    std::shared_ptr<NamespaceDispatchers> dispatchers_ = std::make_shared<NamespaceDispatchers>();
    UserContext user_{"user-1", "device-1", {"rpc"}};
    int calls_ = 0;
};

} // namespace tovalo::remote_api::handlers::testing
