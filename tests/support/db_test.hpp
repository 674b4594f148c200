// A fresh database with the full schema in a temporary folder, on the
// application's pool settings.
#pragma once

#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "platform/sql/sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::testing {

// ASSERT_TRUE returns from SetUp at the first step that fails, and GoogleTest then skips the test
// body, so a test never runs with a null pool_ or without its schema.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(path_));
        auto pool = platform::sql::Pool::connect(path_, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        auto applied = db_utils::migration_utils::execute_script_in_transaction(*pool_, db_utils::migration_system::kConsolidatedSchema);
        ASSERT_TRUE(applied) << applied.error().to_string();
    }

    // Runs a statement that must succeed.
    void exec(std::string_view sql, const platform::sql::Params& params = {}) {
        auto r = pool_->execute(sql, params);
        // ASSERT_TRUE leaves only this helper: the calling test goes on with the failure recorded.
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    // The first column of the row as an integer. A failed query is recorded as a test failure and
    // gives -1; a value that is not an integer gives -1 without a failure of its own.
    std::int64_t count(std::string_view sql, const platform::sql::Params& params = {}) {
        auto row = pool_->query_one(sql, params);
        EXPECT_TRUE(row) << sql;
        return row ? row->at(0).integer() ? *row->at(0).integer() : -1 : -1;
    }
    // created_at is fixed at 500, so the default updated_at of 1000 is later than it.
    void insert_session_row(std::string_view id, std::int64_t updated_at = 1000, std::string_view hash = "h") {
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at) VALUES ($1, 'n', '/p', '/p', $2, 500, $3)",
             {id, hash, updated_at});
    }

    // A session row and its link to a Codex thread of the same id.
    void insert_codex_session_link(std::string_view session, std::string_view profile_id, std::string_view status,
                                   std::optional<std::string> rollout_path = std::nullopt) {
        insert_session_row(session);
        // $1 fills three columns: the session is its own base session and its own thread. Without
        // a rollout_path that column is bound to nothing.
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status) VALUES ($1, $1, $2, $1, $3, $4)",
             {std::string(session), std::string(profile_id), std::move(rollout_path), std::string(status)});
    }

    // Members go in reverse order, so the fixture lets go of its pool before the folder that holds
    // the database file.
    TempDir dir_;
    std::filesystem::path path_;
    std::shared_ptr<platform::sql::Pool> pool_;
};

} // namespace tovalo::testing
