// Refusals of the database start where the fault is outside the files: a
// data folder linked to a disk that is not there, a disk that is full, a
// folder that cannot be made. Each names the path and what to do, and a
// refused start leaves the data folder as it found it. A full disk is a
// small tmpfs filled to its last block; a read-only one a tmpfs mounted so
// (both need root to mount).
#include "../startup_fixture.hpp"

#include "file_bytes.hpp"

#include "app_setup/database/bootstrap.hpp"
#include "app_setup/database/instance_lock.hpp"
#include "platform/sql/sql.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace tovalo::app_setup::database {
namespace {

namespace sql = platform::sql;
namespace fs = std::filesystem;

constexpr std::string_view kRefusalTestVersion = "2.0.60";

std::map<std::string, std::uintmax_t> listing(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        found[fs::relative(entry.path(), dir).string()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return found;
}

class DatabaseStartRefusalTest : public testing::StartupTest {
protected:
    fs::path disk_root() const { return dir_.path() / "disk"; }
    std::shared_ptr<testing::RecordingAppHandle> app_on_disk() const {
        return std::make_shared<testing::RecordingAppHandle>(disk_root());
    }
};

// The folder a data-folder link leads to is on a disk that is not mounted:
// the start names the link and its target, says to mount the disk or fix the
// link, and makes no folder in the place of the missing one.
TEST_F(DatabaseStartRefusalTest, ADataFolderLinkThatLeadsNowhereSaysToMountTheDiskOrFixTheLink) {
    const fs::path target = dir_.path() / "unmounted" / "tovalo-data";
    fs::create_symlink(target, data_dir());
    auto app = new_app();
    auto started = initialize_database_light_blocking(*app, kRefusalTestVersion);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              AppError::initialization_error(
                  "Refusing to open the database: " + data_dir().string() + " is a link to " + target.string() +
                  ", which does not exist. If the folder is on a disk that is not mounted, mount it; otherwise fix "
                  "the link to lead to the data folder. Then start Tovalo again."));
    EXPECT_FALSE(fs::exists(dir_.path() / "unmounted"));
    EXPECT_TRUE(fs::is_symlink(data_dir()));
}

// The folder in which the data folder is to be made cannot be written: the
// failure names both and says which to make writable.
TEST_F(DatabaseStartRefusalTest, AMissingDataFolderOnAReadOnlyDiskNamesTheFolderToMakeWritable) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a read-only tmpfs needs root";
    testing::SmallDisk disk(disk_root(), "size=1m,ro");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    auto app = app_on_disk();
    auto started = initialize_database_light_blocking(*app, kRefusalTestVersion);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::initialization_error(
                                   "Failed to create app data directory " + (disk_root() / "data").string() +
                                   ": Read-only file system. Make " + disk_root().string() +
                                   " writable for your user and start Tovalo again."));
}

// A full disk, at a first start and at a later one: the refusal names the
// file and says to free space on the disk of the data folder; the start
// leaves no file of its own behind (the database a first start began goes;
// the log and its index SQLite made at a later start are SQLite's own, and
// stay), and once space is freed the next start comes up on them.
TEST_F(DatabaseStartRefusalTest, AStartOnAFullDiskSaysToFreeSpaceAndLeavesNothingOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string free_space = ". The disk that holds " + (disk_root() / "data").string() +
                                   " is full: free space on it and start Tovalo again.";
    for (const bool first_start : {true, false}) {
        SCOPED_TRACE(first_start ? "a first start" : "a later start");
        testing::SmallDisk disk(disk_root(), "size=2m");
        ASSERT_TRUE(disk.mounted()) << disk.error();
        if (first_start) {
            fs::create_directories(disk_root() / "data");
            ASSERT_EQ(::chmod((disk_root() / "data").c_str(), 0700), 0);
            // The folder's lock file, as a start run before the disk filled
            // up left it.
            ASSERT_TRUE(hold_data_folder_lock(disk_root() / "data"));
        } else {
            auto made = app_on_disk();
            ASSERT_TRUE(initialize_database_light_blocking(*made, kRefusalTestVersion));
            ASSERT_TRUE(made->try_state<sql::Pool>()->execute(
                "INSERT INTO app_settings(key, value, created_at, updated_at) VALUES('kept', 'yes', 0, 0)"));
        }
        ASSERT_FALSE(fs::exists(disk_root() / "data" / "appdata.db-wal"));
        disk.fill();
        const auto before = listing(disk_root() / "data");

        auto app = app_on_disk();
        auto started = initialize_database_light_blocking(*app, kRefusalTestVersion);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().detail().find((disk_root() / "data" / "appdata.db").string()), std::string::npos)
            << started.error().detail();
        EXPECT_TRUE(started.error().detail().ends_with(free_space)) << started.error().detail();
        EXPECT_FALSE(app->try_state<sql::Pool>());
        auto after = listing(disk_root() / "data");
        // The lock file of the folder is the one thing a start keeps.
        after.erase("instance.lock");
        if (!first_start) {
            EXPECT_EQ(after["appdata.db-wal"], 0u);
            after.erase("appdata.db-wal");
            after.erase("appdata.db-shm");
        }
        auto expected = before;
        expected.erase("instance.lock");
        EXPECT_EQ(after, expected);

        app.reset();
        disk.free_space();
        auto again = app_on_disk();
        ASSERT_TRUE(initialize_database_light_blocking(*again, kRefusalTestVersion)) << logs();
        if (!first_start) {
            const auto kept = again->try_state<sql::Pool>()->query_one(
                "SELECT value FROM app_settings WHERE key = 'kept'");
            ASSERT_TRUE(kept) << kept.error().to_string();
            EXPECT_EQ(*kept->text("value"), "yes");
        }
    }
}

// A first start on a disk with little space left: whichever step the disk
// fills at (the database's schema, or the migration run that follows, whose
// SQLite text names no file and no step), the start ends saying which disk
// is full and to free space on it; with enough space it comes up.
TEST_F(DatabaseStartRefusalTest, AFirstStartOnANearlyFullDiskSaysWhichDiskToFreeSpaceOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string free_space = ". The disk that holds " + (disk_root() / "data").string() +
                                   " is full: free space on it and start Tovalo again.";
    bool the_migration_run_filled_it = false;
    bool came_up = false;
    for (const std::uintmax_t kib : {64, 192, 256, 320, 384, 448, 512, 768, 1536}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB left");
        testing::SmallDisk disk(disk_root(), "size=4m");
        ASSERT_TRUE(disk.mounted()) << disk.error();
        write_rules(disk_root());
        disk.fill();
        disk.leave_free(kib << 10);
        auto app = app_on_disk();
        auto started = initialize_database_light_blocking(*app, kRefusalTestVersion);
        if (started) {
            started = testing::run(*runtime_, run_migrations(app, std::string(kRefusalTestVersion), runtime_.get()));
            if (!started) the_migration_run_filled_it = true;
        }
        if (started) {
            came_up = true;
            continue;
        }
        EXPECT_NE(started.error().detail().find((disk_root() / "data" / "appdata.db").string()), std::string::npos)
            << started.error().detail();
        EXPECT_TRUE(started.error().detail().ends_with(free_space)) << started.error().detail();
    }
    EXPECT_TRUE(the_migration_run_filled_it);
    EXPECT_TRUE(came_up);
}

} // namespace
} // namespace tovalo::app_setup::database
