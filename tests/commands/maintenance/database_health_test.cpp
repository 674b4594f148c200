/*
 * Calls the database health check and the repair by command name, then compares their JSON answers
 * with the files on disk and the rows in the copy. The check describes the state; the repair makes
 * a copy when the file exists, fixes permissions, runs vacuum and reindex, and ends with an
 * integrity check. A missing file or damaged content comes back as a finding inside a successful
 * answer, whereas a missing data folder makes both commands fail. Tests that need a database open
 * it through the fixture before the first call.
 */
#include "maintenance_fixture.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

namespace tovalo::commands::maintenance {
namespace {

using DatabaseHealthTest = MaintenanceCommandsTest;

// The mask drops the file type bits, so results compare directly with octal modes such as 0600. A
// failed stat marks the test as failed but continues, and the zeroed struct then yields 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST_F(DatabaseHealthTest, AHealthyDatabaseIsReportedAndRepairedWithAPrivateCopy) {
    open_database();
    // A fixed mode makes the reported 0o644 independent of the umask and gives the repair
    // something to tighten to 0600.
    ASSERT_EQ(::chmod(database_path().c_str(), 0644), 0);
    ASSERT_TRUE(pool_->execute("INSERT INTO error_logs (level, message) VALUES ('INFO', 'kept')"));

    auto [ok, report] = call("check_database_health_command");
    ASSERT_TRUE(ok) << report;
    EXPECT_EQ(report["status"], "ok");
    EXPECT_EQ(report["fileExists"], true);
    EXPECT_EQ(report["setupSuccess"], true);
    EXPECT_EQ(report["integrityStatus"], "ok");
    EXPECT_EQ(report["needsRepair"], false);
    EXPECT_EQ(report["filePermissions"], "0o644");
    EXPECT_TRUE(report["fileSize"].is_number_unsigned());
    EXPECT_TRUE(report["lastModified"].is_number_integer());
    // Asking for the key first matters: operator[] on a mutable json object inserts a missing key
    // as null, so the null test alone would pass for an absent field and also raise the size
    // checked below.
    for (const char* key : {"error", "errorCategory", "errorSeverity", "details", "integrityDetails"}) {
        EXPECT_TRUE(report.contains(key) && report[key].is_null()) << key;
    }
    EXPECT_EQ(report["recoveryMode"], false);
    // The eight filled fields above, these five nulls and recoveryMode make 14, so a field added
    // to the report fails here until the test names it.
    EXPECT_EQ(report.size(), 14u);

    auto [repaired, result] = call("repair_database_command");
    ASSERT_TRUE(repaired) << result;
    EXPECT_EQ(result["success"], true);
    // A successful repair leaves the error key out, unlike the check, which sends it as null.
    EXPECT_FALSE(result.contains("error"));
    EXPECT_EQ(result["details"], nlohmann::json({"Fixed file permissions", "Database vacuum completed",
                                                 "Database reindex completed", "Integrity check passed"}));
    const std::filesystem::path copy = result["backup"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), data_dir());
    EXPECT_TRUE(copy.filename().string().starts_with("appdata_backup_"));
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(mode_of(database_path()), 0600u);

    // The copy is a sound database holding the rows written before it.
    auto copied = platform::sql::Connection::open(copy, false, true);
    ASSERT_TRUE(copied);
    auto kept = (*copied)->query_one("SELECT COUNT(*) FROM error_logs WHERE message = 'kept'");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->at(0).integer(), 1);

    // A second repair in the same second replaces the first copy; only the copy remains.
    auto [again, second] = call("repair_database_command");
    ASSERT_TRUE(again);
    EXPECT_EQ(mode_of(second["backup"].get<std::string>()), 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
    }
}

TEST_F(DatabaseHealthTest, AMissingFileIsAFindingAndTheRepairSkipsTheCopy) {
    open_database();
    // A rename does not close handles already open on the file; it takes away the name under which
    // the check looks for it.
    std::filesystem::rename(database_path(), data_dir() / "moved.db");

    auto [ok, report] = call("check_database_health_command");
    ASSERT_TRUE(ok) << report;
    EXPECT_EQ(report["status"], "error");
    EXPECT_EQ(report["fileExists"], false);
    EXPECT_EQ(report["needsRepair"], true);
    EXPECT_EQ(report["setupSuccess"], false);
    // Null means that integrity was not judged, which differs from the value invalid given for
    // damaged content.
    EXPECT_TRUE(report["integrityStatus"].is_null());
    EXPECT_EQ(report["error"], "Database file does not exist");
    EXPECT_EQ(report["errorCategory"], "MISSING_FILE");
    EXPECT_EQ(report["errorSeverity"], "ERROR");
    for (const char* key : {"fileSize", "filePermissions", "lastModified"}) EXPECT_TRUE(report[key].is_null()) << key;

    // No copy and no permission entry; the three SQL steps still report.
    auto [repaired, result] = call("repair_database_command");
    ASSERT_TRUE(repaired) << result;
    EXPECT_TRUE(result["backup"].is_null());
    ASSERT_EQ(result["details"].size(), 3u) << result;
    // The first letter is left out so that the word matches in either case, and the test accepts a
    // completed step as well as a failed one. What it fixes is the order: vacuum, then reindex.
    EXPECT_TRUE(result["details"][0].get<std::string>().find("acuum") != std::string::npos) << result;
    EXPECT_TRUE(result["details"][1].get<std::string>().find("eindex") != std::string::npos) << result;
}

TEST_F(DatabaseHealthTest, ProblemsThatRepairCannotMendAreReportedWithEveryStep) {
    open_database();
    // The helper returns the rows expected from the integrity check, one for each violation. Nulls
    // in NOT NULL columns suit this test because rebuilding the file and its indexes does not
    // change the stored values.
    const auto rows = write_not_null_violations();
    ASSERT_EQ(rows.size(), 2u);

    // The report carries the first row of the check only.
    auto [ok, report] = call("check_database_health_command");
    ASSERT_TRUE(ok) << report;
    EXPECT_EQ(report["status"], "error");
    EXPECT_EQ(report["integrityStatus"], "invalid");
    EXPECT_EQ(report["integrityDetails"], rows[0]);
    EXPECT_EQ(report["needsRepair"], true);
    // Damaged content is kept apart from a failed setup: the database opens, so the error fields
    // stay null and the finding sits in the integrity fields.
    EXPECT_EQ(report["setupSuccess"], true);
    for (const char* key : {"error", "errorCategory", "errorSeverity"}) EXPECT_TRUE(report[key].is_null()) << key;

    // VACUUM and REINDEX keep the rows; the repair fails on the final check and
    // names every step, successes included.
    auto [repaired, raw] = call_raw("repair_database_command");
    ASSERT_TRUE(repaired) << raw;
    // Key order is read from the raw text because nlohmann::json sorts object keys when parsing,
    // which would hide the order actually sent.
    EXPECT_EQ(keys_in_order(raw), (std::vector<std::string>{"backup", "details", "error", "success"}));
    const auto result = nlohmann::json::parse(raw);
    const std::vector<std::string> details{"Fixed file permissions", "Database vacuum completed",
                                           "Database reindex completed", "Integrity check still fails: " + rows[0]};
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["details"], nlohmann::json(details));
    // The message repeats all four details, joined by a semicolon and a space, so a reader of the
    // error alone also learns which steps succeeded.
    EXPECT_EQ(result["error"], fmt::format("Repair attempts unsuccessful: {}", fmt::join(details, "; ")));
    // The copy is still made, and holds the same problems.
    ASSERT_TRUE(result["backup"].is_string()) << result;
    EXPECT_EQ(mode_of(result["backup"].get<std::string>()), 0600u);
    auto copy = platform::sql::Connection::open(result["backup"].get<std::string>(), false, true);
    ASSERT_TRUE(copy);
    // SQLite returns one row for each problem, and the first must equal the first row found in the
    // source.
    auto first = (*copy)->query_one("PRAGMA integrity_check");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->at(0).text(), rows[0]);
}

TEST_F(DatabaseHealthTest, TheRepairNamesACopyInAFolderThatIsNotUtf8Lossily) {
    use_data_folder_not_utf8();
    open_database();

    auto [repaired, result] = call("repair_database_command");
    ASSERT_TRUE(repaired) << result;
    EXPECT_EQ(result["success"], true) << result;
    // JSON text must be UTF-8, so the byte that is not valid appears as U+FFFD, and the shown path
    // no longer names the real folder. The file name survives unchanged, which lets the test join
    // it to the real folder below.
    const auto shown = result["backup"].get<std::string>();
    EXPECT_TRUE(shown.starts_with(dir_.path().string() + "/data-\uFFFD/appdata_backup_")) << shown;
    // The copy itself lies in the real folder.
    const auto copy = data_dir() / std::filesystem::path(shown).filename();
    EXPECT_EQ(mode_of(copy), 0600u);
}

TEST_F(DatabaseHealthTest, NoLocalDataFolderIsTheOnlyErrorAnswer) {
    // This is a copy, so clearing the field has no effect until the directories are set again; the
    // other folders keep their values.
    auto dirs = shell_->directories();
    dirs.local_data.clear();
    shell_->set_directories(dirs);
    for (const char* command : {"check_database_health_command", "repair_database_command"}) {
        auto [ok, error] = call(command);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error["code"], "DATABASE_ERROR") << command;
        // Only the start is compared, which leaves the reason after the colon free to vary.
        EXPECT_TRUE(error["message"].get<std::string>().starts_with(
            "Database error: Failed to get app local data directory: "));
    }
}

} // namespace
} // namespace tovalo::commands::maintenance
