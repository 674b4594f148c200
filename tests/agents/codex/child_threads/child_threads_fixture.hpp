// A client on the scripted fake app-server beside a real settings database
// with the full schema, for the child-thread listings, links and signals.
#pragma once

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::child_threads::testing_support {

using app_server::testing_support::json;

inline constexpr const char* kChildThreadsProfile = "0f8e5c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

class ChildThreadsTest : public app_server::testing_support::FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        const auto path = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(path));
        auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        auto applied = db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema);
        ASSERT_TRUE(applied) << applied.error().to_string();
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        exec("INSERT INTO codex_profiles (profile_id, status) VALUES ($1, 'authenticated')", {kChildThreadsProfile});
    }

    void exec(std::string_view sql, const platform::sql::Params& params = {}) {
        auto r = pool_->execute(sql, params);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    void insert_session_row(std::string_view id) {
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at) VALUES ($1, 'n', '/p', '/p', 'h', 500, 1000)",
             {id});
    }
    void link(std::string app_session_id, std::string base_session_id, std::string thread, std::string path) {
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status) VALUES ($1, $2, $3, $4, $5, 'available')",
             {app_session_id, base_session_id, kChildThreadsProfile, thread, path});
    }

    // The params of every request with `method`, in order.
    std::vector<json> requests(const std::string& method) {
        std::vector<json> out;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == method) {
                out.push_back(r["message"].value("params", json()));
            }
        }
        return out;
    }

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
};

inline json child_thread(std::string id, std::optional<std::string> parent = "root", json extra = json::object()) {
    json thread = {{"id", std::move(id)}};
    if (parent) thread["parentThreadId"] = *parent;
    thread.update(extra);
    return thread;
}

inline json spawned_at(std::string path) {
    return {{"source", {{"subAgent", {{"thread_spawn", {{"agent_path", std::move(path)}}}}}}}};
}

inline json reply(json result) { return json::array({{{"reply", std::move(result)}}}); }

// A rule for `method` whose params contain `params`.
inline json rule_with(std::string method, json params, json actions) {
    return {{"method", std::move(method)}, {"params", std::move(params)}, {"actions", std::move(actions)}};
}

} // namespace tovalo::agents::codex::child_threads::testing_support
