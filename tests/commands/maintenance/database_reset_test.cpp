#include "maintenance_fixture.hpp"

#include "setup_handlers/phase.hpp"

#include <sys/stat.h>

namespace tovalo::commands::maintenance {
namespace {

class DatabaseResetTest : public MaintenanceCommandsTest {
protected:
    void SetUp() override {
        setup_handlers::reset_shutdown_phase_for_tests();
        MaintenanceCommandsTest::SetUp();
    }
    void TearDown() override { setup_handlers::reset_shutdown_phase_for_tests(); }

    std::vector<std::string> reset_backups() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("appdata_reset_backup_")) names.push_back(name);
        }
        return names;
    }
};

TEST_F(DatabaseResetTest, ABackedUpResetRemovesTheFilesAndRestarts) {
    open_database();
    ASSERT_TRUE(pool_->execute("INSERT INTO error_logs (level, message) VALUES ('INFO', 'kept')"));

    auto [ok, result] = call("reset_database_command");
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(result["success"], true) << result;
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_EQ(result["message"], "Database reset complete. The application is restarting.");
    EXPECT_EQ(result["restartUnderway"], true);

    const std::filesystem::path backup = result["backup"].get<std::string>();
    const auto name = backup.filename().string();
    EXPECT_EQ(backup.parent_path(), data_dir());
    ASSERT_EQ(name.size(), std::string("appdata_reset_backup_").size() + 36 + 3) << name;
    EXPECT_TRUE(name.ends_with(".db"));
    EXPECT_EQ(reset_backups(), std::vector<std::string>{name});
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto copy = platform::sql::Connection::open(backup, false, true);
    ASSERT_TRUE(copy);
    auto kept = (*copy)->query_one("SELECT COUNT(*) FROM error_logs WHERE message = 'kept'");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->at(0).integer(), 1);

    for (const char* file : {"appdata.db", "appdata.db-wal", "appdata.db-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(data_dir() / file)) << file;
    }
    // The pool is closed for good.
    EXPECT_FALSE(pool_->acquire());
}

TEST_F(DatabaseResetTest, AResetIsRefusedWhileAnExitOrRestartRuns) {
    open_database();
    ASSERT_TRUE(setup_handlers::compare_and_swap_shutdown_phase(setup_handlers::ShutdownPhase::Idle,
                                                                setup_handlers::ShutdownPhase::ExitInProgress));
    auto [ok, error] = call("reset_database_command");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "APPLICATION_ERROR");
    EXPECT_EQ(error["message"], "Application error: Database reset cannot start while an application shutdown or "
                                "restart is already in progress");
    EXPECT_EQ(setup_handlers::shutdown_phase(), setup_handlers::ShutdownPhase::ExitInProgress);
    EXPECT_TRUE(std::filesystem::exists(database_path()));
    EXPECT_TRUE(pool_->acquire());
}

TEST_F(DatabaseResetTest, WithoutADatabaseFileNoBackupIsMade) {
    open_database();
    std::filesystem::rename(database_path(), data_dir() / "moved.db");
    auto [ok, result] = call("reset_database_command");
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(result["success"], true) << result;
    EXPECT_TRUE(result["backup"].is_null());
    EXPECT_EQ(result["restartUnderway"], true);
    EXPECT_TRUE(reset_backups().empty());
}

} // namespace
} // namespace tovalo::commands::maintenance
