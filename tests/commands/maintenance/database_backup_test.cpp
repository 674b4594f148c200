// The reset's copy where the page cannot reach it: the choice of a free name
// and the publication of a tested copy.
#include "commands/maintenance/database/backup.hpp"

#include "platform/log/log.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace tovalo::commands::maintenance::database {
namespace {

// A set makes comparisons independent of the order in which the directory is listed, which the
// standard leaves open. Entries inside subfolders are not included.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

void write_file(const std::filesystem::path& path) { std::ofstream(path) << "copy"; }

// Candidate a is blocked by its .partial name and b by its .db name, where a folder counts as
// taken just like a file. The third id is the first with both names free.
TEST(DatabaseBackupNames, ACandidateWithEitherNameTakenIsRejected) {
    testing::TempDir dir;
    write_file(dir.path() / "appdata_reset_backup_a.partial");
    std::filesystem::create_directory(dir.path() / "appdata_reset_backup_b.db");
    std::vector<std::string> ids{"a", "b", "c"};
    std::size_t asked = 0;
    auto paths = unique_database_backup_paths(dir.path(), [&] { return ids.at(asked++); });
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->first, dir.path() / "appdata_reset_backup_c.partial");
    EXPECT_EQ(paths->second, dir.path() / "appdata_reset_backup_c.db");
    EXPECT_EQ(asked, 3u);
    // Choosing a name creates nothing: the two entries are still the ones set up above.
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

// The generator repeats one taken id forever, so the search has to end by its own bound of eight
// attempts.
TEST(DatabaseBackupNames, EightRejectedCandidatesFailAndWriteNothing) {
    testing::TempDir dir;
    write_file(dir.path() / "appdata_reset_backup_taken.db");
    const auto before = names_in(dir.path());
    std::size_t asked = 0;
    auto paths = unique_database_backup_paths(dir.path(), [&] {
        ++asked;
        return std::string("taken");
    });
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error(), "Failed to allocate a unique database backup path");
    EXPECT_EQ(asked, 8u);
    EXPECT_EQ(names_in(dir.path()), before);
}

// A rename onto a folder that holds a file fails whatever stands at the partial
// name; the guard then deletes the partial copy, and a deletion that fails is
// only a warning: the publication's own failure is still the answer.
struct PublishFailureCase {
    const char* name;
    bool partial_is_folder; // a folder cannot be unlinked
    // The system reports a different error by the kind of source: a file renamed onto a folder
    // gives EISDIR, a folder renamed onto a folder with content gives ENOTEMPTY.
    int rename_errno;
};

class DatabaseBackupPublish : public ::testing::TestWithParam<PublishFailureCase> {};

TEST_P(DatabaseBackupPublish, FailsNamingTheFinalPathAndLeavesNoCopy) {
    const auto& param = GetParam();
    testing::TempDir dir;
    const auto partial = dir.path() / "appdata_reset_backup_x.partial";
    const auto final_path = dir.path() / "appdata_reset_backup_x.db";
    if (param.partial_is_folder) {
        std::filesystem::create_directory(partial);
    } else {
        write_file(partial);
    }
    std::filesystem::create_directory(final_path);
    // The occupant is needed for the folder case: POSIX lets a folder replace an empty folder, so
    // without it the rename would succeed.
    write_file(final_path / "occupant");

    platform::log::capture_start();
    // The guard is a temporary, so it is gone by the end of this statement. Its deletion attempt,
    // and a warning if that fails, therefore reach the log before the capture is taken on the next
    // line.
    auto published = PendingDatabaseBackup::publish(PendingDatabaseBackup(partial), final_path);
    const auto log = platform::log::capture_take();
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), fmt::format("Failed to publish validated database backup '{}': {}",
                                             final_path.string(), std::strerror(param.rename_errno)));
    EXPECT_EQ(names_in(final_path), std::set<std::string>{"occupant"});

    // Linux answers EISDIR when unlink is called on a folder. This text therefore stays the same
    // in both cases, while the errno of the rename varies with the parameter.
    const auto warning = fmt::format("WARN app::commands::maintenance::database: Failed to remove partial database "
                                     "backup '{}': {}",
                                     partial.string(), std::strerror(EISDIR));
    if (param.partial_is_folder) {
        EXPECT_TRUE(std::filesystem::is_directory(partial));
        EXPECT_NE(log.find(warning), std::string::npos) << log;
    } else {
        EXPECT_FALSE(std::filesystem::exists(partial));
        EXPECT_EQ(log.find("Failed to remove partial"), std::string::npos) << log;
    }
}

// The case name becomes part of the test name, so it must be unique and, as GoogleTest requires,
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DatabaseBackupPublish,
                         ::testing::Values(PublishFailureCase{"PartialFileIsDeleted", false, EISDIR},
                                           PublishFailureCase{"UndeletablePartialIsAWarning", true, ENOTEMPTY}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guard is given a path at which nothing exists. The inner braces end its life before the log
// is read, so a warning from its destructor would be caught.
TEST(DatabaseBackupGuard, APartialCopyThatWasNeverWrittenIsGoneSilently) {
    testing::TempDir dir;
    platform::log::capture_start();
    { PendingDatabaseBackup guard(dir.path() / "appdata_reset_backup_y.partial"); }
    EXPECT_EQ(platform::log::capture_take().find("Failed to remove partial"), std::string::npos);
}

} // namespace
} // namespace tovalo::commands::maintenance::database
