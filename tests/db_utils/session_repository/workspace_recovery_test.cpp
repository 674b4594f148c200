#include "support/db_test.hpp"

#include "db_utils/session_repository.hpp"
#include "utils/content/hashing.hpp"

namespace tovalo::db_utils::testing {
namespace {

using tovalo::testing::DbTest;

constexpr std::string_view kRoot = "/work/app";

class WorkspaceRecoveryTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        repo_ = std::make_shared<SessionRepository>(pool_);
    }

    void session(std::string_view id, std::string_view directory, std::string_view root,
                 std::int64_t created = 500, std::int64_t updated = 1000) {
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at) VALUES ($1, 'n', $2, $3, 'old-hash', $4, $5)",
             {id, directory, root, created, updated});
    }

    struct Row {
        std::string directory;
        std::string root;
        std::string hash;
        std::int64_t updated_at;
    };
    Row row(std::string_view id) {
        auto r = pool_->query_one(
            "SELECT project_directory, project_root_directory, project_hash, updated_at FROM sessions WHERE id = ?", {id});
        EXPECT_TRUE(r);
        return r ? Row{*r->text("project_directory"), *r->text("project_root_directory"), *r->text("project_hash"),
                       *r->i64("updated_at")}
                 : Row{};
    }

    Result<MissingWorkspacesRecovery> recover(const std::vector<std::string>& existing,
                                              const std::set<std::string>& running = {}) {
        return repo_->recover_missing_workspace_sessions_for_root(kRoot, existing, running);
    }

    std::shared_ptr<SessionRepository> repo_;
};

TEST_F(WorkspaceRecoveryTest, MovesAdoptsSkipsAndLeavesAlone) {
    const std::string wt_live = "/work/app-wt/live";
    const std::string wt_gone = "/work/app-wt/gone";
    session("at-root", kRoot, kRoot);
    session("in-live-wt", wt_live, kRoot);
    session("z-moved", wt_gone, kRoot, 500, 1000);
    session("a-moved", wt_gone + "-2", kRoot, 9'000'000'000'000, 1000);
    session("running", wt_gone, kRoot);
    session("running-at-root", kRoot, kRoot);
    session("other-project", "/elsewhere/gone", "/elsewhere");
    session("legacy", wt_live, wt_live);
    session("legacy-gone", wt_gone, wt_gone);

    auto result = recover({wt_live}, {"running", "running-at-root"});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->moved_session_ids, (std::vector<std::string>{"a-moved", "legacy", "z-moved"}));
    EXPECT_EQ(result->skipped_running_session_ids, std::vector<std::string>{"running"});

    const std::string root_hash = utils::content::hash_string(kRoot);
    const Row moved = row("z-moved");
    EXPECT_EQ(moved.directory, kRoot);
    EXPECT_EQ(moved.root, kRoot);
    EXPECT_EQ(moved.hash, root_hash);
    EXPECT_GT(moved.updated_at, 1'000'000'000'000); // now, in milliseconds
    // A created_at ahead of the clock wins over now.
    EXPECT_EQ(row("a-moved").updated_at, 9'000'000'000'000);

    const Row legacy = row("legacy");
    EXPECT_EQ(legacy.directory, wt_live);
    EXPECT_EQ(legacy.root, kRoot);
    EXPECT_EQ(legacy.hash, "old-hash");
    for (const char* untouched : {"at-root", "in-live-wt", "running", "running-at-root", "other-project", "legacy-gone"}) {
        EXPECT_EQ(row(untouched).updated_at, 1000) << untouched;
        EXPECT_EQ(row(untouched).hash, "old-hash") << untouched;
    }
    EXPECT_EQ(row("legacy-gone").root, wt_gone);

    EXPECT_EQ(to_json_text(*result),
              R"({"movedSessionIds":["a-moved","legacy","z-moved"],"skippedRunningSessionIds":["running"]})");
}

TEST_F(WorkspaceRecoveryTest, WithoutExistingWorkspacesEverySessionAwayFromTheRootMoves) {
    session("b", "/work/app-wt/one", kRoot);
    session("a", " /work/app ", kRoot); // matches the root after trimming
    session("legacy", "/work/app-wt/two", "/work/app-wt/two");
    auto result = recover({});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->moved_session_ids, std::vector<std::string>{"b"});
    EXPECT_TRUE(result->skipped_running_session_ids.empty());
    EXPECT_EQ(row("legacy").root, "/work/app-wt/two");

    auto nothing = recover({});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(to_json_text(*nothing), R"({"movedSessionIds":[],"skippedRunningSessionIds":[]})");
}

TEST_F(WorkspaceRecoveryTest, AnyFailureLeavesEveryRowAsItWas) {
    session("legacy", "/work/app-wt/live", "/work/app-wt/live");
    session("moving", "/work/app-wt/gone", kRoot);
    // A row of another project that no longer maps fails the whole call.
    session("bad", "/x", "/x");
    exec("PRAGMA ignore_check_constraints = ON; UPDATE sessions SET chat_agent = 'gpt' WHERE id = 'bad'; "
         "PRAGMA ignore_check_constraints = OFF");
    auto bad = recover({"/work/app-wt/live"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Database error: Unknown chat agent 'gpt'");
    EXPECT_EQ(row("legacy").root, "/work/app-wt/live");
    exec("DELETE FROM sessions WHERE id = 'bad'");

    // The move is a compare-and-swap on the loaded directories: a trigger
    // that drops the update stands in for a row changed in between.
    exec("CREATE TRIGGER vanish BEFORE UPDATE OF project_directory ON sessions WHEN NEW.id = 'moving' "
         "BEGIN SELECT RAISE(IGNORE); END");
    auto conflict = recover({"/work/app-wt/live"});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(conflict.error().detail(), "Session 'moving' changed during workspace recovery");
    EXPECT_EQ(row("legacy").root, "/work/app-wt/live"); // the adoption was rolled back too
    EXPECT_EQ(row("moving").directory, "/work/app-wt/gone");

    exec("DROP TRIGGER vanish");
    exec("CREATE TRIGGER refuse BEFORE UPDATE OF project_directory ON sessions WHEN NEW.id = 'moving' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = recover({"/work/app-wt/live"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("Database error: Failed to recover session 'moving': "));
    EXPECT_TRUE(failed.error().to_string().ends_with("refused")) << failed.error().to_string();
    EXPECT_EQ(row("legacy").root, "/work/app-wt/live");
}

} // namespace
} // namespace tovalo::db_utils::testing
