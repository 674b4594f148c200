// The "session" namespace as a mobile client reaches it: through the remote
// API's entry with the program's session dispatcher in its slot, on a real
// database in a temporary directory.
#pragma once

#include "commands/project/sessions/commands.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/remote_call.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::remote_api::handlers::session::testing {

using json = nlohmann::json;

class SessionNamespaceTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(project_);
        std::filesystem::create_directories(other_);
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_ = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "app");
        app_->manage(pool_);
        app_->manage(settings_);
        app_->manage(std::make_shared<db_utils::SessionRepository>(pool_));
        commands::project::sessions::register_session_services(*app_);
        auto dispatchers = std::make_shared<NamespaceDispatchers>();
        dispatchers->session = &dispatch;
        app_->manage(dispatchers);
    }

    // A session of `project` with a complete chat selection.
    void add_session(const std::string& id, const std::filesystem::path& project, std::int64_t updated_at = 1000,
                     std::int64_t created_at = 500, std::string_view agent = "codex") {
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at, chat_agent, chat_model, chat_reasoning_effort, chat_access_mode) VALUES ($1, $2, $3, $3, $4, "
             "$5, $6, $7, 'gpt-5', 'high', 'read-only')",
             {id, "name " + id, project.string(), utils::content::hash_string(project.string()), created_at, updated_at,
              std::string(agent)});
    }
    void store_setting(std::string_view key, std::string_view value) {
        ASSERT_TRUE(settings_->set_setting(key, value));
    }
    std::optional<std::string> stored_setting(std::string_view key) { return settings_->get_setting(key).value(); }

    RpcResponse call(std::string method, json params) {
        return remote_api::testing::call_remote(app_, user_, std::move(method), std::move(params), calls_);
    }
    // The result, or {"code", "message"} of the error.
    static json answer(const RpcResponse& response) {
        if (response.error) return json{{"code", response.error->code}, {"message", response.error->message}};
        return response.result.value_or(json());
    }
    json ask(std::string method, json params) { return answer(call(std::move(method), std::move(params))); }
    static json refusal(int code, std::string message) { return json{{"code", code}, {"message", std::move(message)}}; }
    static std::vector<std::string> ids_of(const json& sessions) {
        std::vector<std::string> ids;
        for (const auto& session : sessions) ids.push_back(session.at("id"));
        return ids;
    }

    std::string dir() const { return project_.string(); }

    std::filesystem::path project_ = dir_.path() / "project";
    std::filesystem::path other_ = dir_.path() / "other";
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_;
    UserContext user_{"user-1", "device-1", {"rpc"}};
    int calls_ = 0;
};

} // namespace tovalo::remote_api::handlers::session::testing
