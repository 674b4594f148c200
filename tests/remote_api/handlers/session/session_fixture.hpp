// The "session" namespace as a mobile client reaches it: through the remote
// API's entry with the program's session dispatcher in its slot.
#pragma once

#include "commands/project/sessions/commands.hpp"
#include "remote_api/handlers/namespace_fixture.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::remote_api::handlers::session::testing {

using json = nlohmann::json;

// Prepares two project folders, the session services and the session dispatcher, so that derived
// tests can call the namespace straight away. The base's `SetUp` has to run first, because the app
// and the dispatcher table used here come from it. The helpers then seed rows and settings
// directly in storage, bypassing the calls under test.
class SessionNamespaceTest : public handlers::testing::RemoteNamespaceTest {
protected:
    void SetUp() override {
        RemoteNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(project_);
        std::filesystem::create_directories(other_);
        commands::project::sessions::register_session_services(*app_);
        dispatchers_->session = &dispatch;
    }

    // A session of `project` with a complete chat selection.
    void add_session(const std::string& id, const std::filesystem::path& project, std::int64_t updated_at = 1000,
                     std::int64_t created_at = 500, std::string_view agent = "codex") {
        // `$3` fills both the directory and the root, so the session sits in its project's main
        // folder. The creation time is bound before the update time, the reverse of the parameter
        // order.
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at, chat_agent, chat_model, chat_reasoning_effort, chat_access_mode) VALUES ($1, $2, $3, $3, $4, "
             "$5, $6, $7, 'gpt-5', 'high', 'read-only')",
             {id, "name " + id, project.string(), utils::content::hash_string(project.string()), created_at, updated_at,
              std::string(agent)});
    }
    void store_setting(std::string_view key, std::string_view value) {
        // A failure here only leaves this helper; the calling test runs on.
        ASSERT_TRUE(settings_->set_setting(key, value));
    }
    std::optional<std::string> stored_setting(std::string_view key) { return settings_->get_setting(key).value(); }
    static std::vector<std::string> ids_of(const json& sessions) {
        std::vector<std::string> ids;
        for (const auto& session : sessions) ids.push_back(session.at("id"));
        return ids;
    }

    std::string dir() const { return project_.string(); }

    // Only names the path, built from the base's `dir_`, which is constructed earlier; `SetUp`
    // creates the folder.
    std::filesystem::path project_ = dir_.path() / "project";
    std::filesystem::path other_ = dir_.path() / "other";
};

} // namespace tovalo::remote_api::handlers::session::testing
