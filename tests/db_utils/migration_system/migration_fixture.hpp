// A database with the fresh-install schema whose folder is also the
// application's local data directory, with the migration resources under
// "resources" beside it.
#pragma once

#include "support/db_test.hpp"

#include "db_utils/migration_system.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/backup/service.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils::testing {

using tovalo::testing::DbTest;

// An application handle without a desktop shell. It owns its copy of the directories, and adopting
// a resolved local data folder works on that copy, so later calls of directories() read from the
// same object.
class DirsAppHandle : public platform::shell::AppHandle {
public:
    explicit DirsAppHandle(platform::shell::AppDirectories dirs) : dirs_(std::move(dirs)) {}
    const platform::shell::AppDirectories& directories() const override { return dirs_; }
    void use_resolved_local_data(const std::filesystem::path& folder) override {
        platform::shell::adopt_resolved_local_data(dirs_, folder);
    }

protected:
    // There are no windows in a test, so each delivery is dropped and reported as a success.
    Result<void> deliver_to_windows(std::string_view, std::string_view, std::string_view) override { return {}; }

private:
    platform::shell::AppDirectories dirs_;
};

// The id of a process that has ended and been reaped.
inline std::uint32_t gone_pid() {
    const pid_t child = ::fork();
    // _exit ends the child at once, without the exit handlers and buffered output it inherited
    // from the test process.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The wait above matters: until it is reaped, an ended child is a zombie whose id still
    // answers a signal probe.
    return static_cast<std::uint32_t>(child);
}

// Creates the parent folders first, so a test can write into a folder that does not exist yet. An
// existing file is replaced, and binary mode keeps the bytes as given, which the tests with
// malformed text rely on.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class MigrationTest : public DbTest {
protected:
    void SetUp() override {
        // The base runs first because the lines below use its folder and its pool.
        DbTest::SetUp();
        platform::shell::AppDirectories dirs;
        dirs.data = dir_.path();
        dirs.local_data = dir_.path();
        dirs.resources = dir_.path() / "resources";
        app_ = std::make_shared<DirsAppHandle>(dirs);
        system_ = std::make_unique<migration_system::MigrationSystem>(pool_, backups_of_the_service());
        // Capturing starts last, after the system has been built, so the tests look at what their
        // own calls log.
        platform::log::capture_start();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    std::filesystem::path resources() const { return dir_.path() / "resources"; }
    std::filesystem::path backups() const { return dir_.path() / services::backup::kBackupDirName; }
    // The backups start-up hands to the run: the backup service's.
    static migration_system::MigrationBackups backups_of_the_service() {
        // The service is built anew on each call from the arguments it is given. The lambda
        // captures nothing, so the result does not depend on a fixture object.
        return {[](const std::filesystem::path& data_dir, std::shared_ptr<platform::sql::Pool> pool,
                   std::string_view prefix) {
                    const services::backup::BackupService service(data_dir, std::move(pool), {});
                    return service.create_backup_with_prefix(prefix);
                },
                std::string(services::backup::kBackupDirName)};
    }
    void write_rules(std::string_view json) { write_file(resources() / "migrations/migration_rules.json", json); }
    void write_script(std::string_view name, std::string_view sql) {
        write_file(resources() / "migrations" / name, sql);
    }
    std::string logs() { return platform::log::capture_peek(); }

    // Names of the recorded migrations in id order. A failed query marks the test as failed and
    // gives an empty list, so the caller can go on comparing.
    std::vector<std::string> applied() {
        auto rows = pool_->query("SELECT name FROM migrations ORDER BY id");
        EXPECT_TRUE(rows);
        std::vector<std::string> names;
        if (rows) {
            for (const auto& row : *rows) names.push_back(*row.text("name"));
        }
        return names;
    }
    std::optional<std::string> setting(std::string_view key) {
        auto row = pool_->query_optional("SELECT value FROM app_settings WHERE key = ?", {key});
        EXPECT_TRUE(row);
        // The outer result says whether the query ran, the inner one whether the key has a row.
        // Both give nullopt, but a failed query has already failed the test above.
        if (!row || !*row) return std::nullopt;
        return *(*row)->text("value");
    }
    void store_version(std::string_view version) {
        // An upsert, so a test can set the version whether or not one is stored.
        exec("INSERT INTO app_settings (key, value) VALUES ('app_version', ?) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             {version});
    }
    bool table_exists(std::string_view name) {
        // Filtering on the type keeps an index or view of that name from counting as the table.
        return count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name}) == 1;
    }
    std::vector<std::filesystem::path> backup_files() {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // With the error code a missing folder gives an empty list instead of an exception. The
        // order of the files is unspecified.
        for (const auto& e : std::filesystem::directory_iterator(backups(), ec)) out.push_back(e.path());
        return out;
    }

    std::shared_ptr<DirsAppHandle> app_;
    std::unique_ptr<migration_system::MigrationSystem> system_;
};

} // namespace tovalo::db_utils::testing
