/*
 * Checks how client log paths are cleaned, then sends the log append, client error and disk space
 * commands through the dispatcher. The path rules are tested by direct calls, and the append test
 * shows that they also apply on the way to the disk. Client errors are followed into the
 * error_logs table, where a dropped or refused one must leave no row. Command refusals are read
 * from the answer body, usually as a code and a message.
 */
#include "commands/maintenance/logging/logging.hpp"

#include "maintenance_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tovalo::commands::maintenance {
namespace {

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a content
// mismatch.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SafeLogRelativePathTest, CleansOrRefuses) {
    // The two lengths sit on either side of the limit: 120 characters pass, 121 are refused, also
    // as a middle folder name.
    const std::string longest(120, 'a');
    const std::string too_long(121, 'a');
    struct Case {
        std::string input;
        std::string expected; // cleaned path, or the refusal's code and detail
    };
    // Empty and "." segments vanish inside a path, so "a//b/./c/" becomes "a/b/c", but a leading
    // "./" is refused. Outer spaces are trimmed, while an inner space is refused. The NUL case
    // passes its length of 3, since the literal would otherwise end after "a".
    const std::vector<Case> cases = {
        {"client.log", "client.log"},
        {"logs/ui/client.log", "logs/ui/client.log"},
        {"a//b/./c/", "a/b/c"},
        {"  spaced.log ", "spaced.log"},
        {longest, longest},
        {"", "VALIDATION_ERROR Log filename must be a non-empty relative path"},
        {"   ", "VALIDATION_ERROR Log filename must be a non-empty relative path"},
        {std::string("a\0b", 3), "VALIDATION_ERROR Log filename must be a non-empty relative path"},
        {"/tmp/x.log", "SECURITY_ERROR Log filename must stay within the app log directory"},
        {"./x.log", "SECURITY_ERROR Log filename must stay within the app log directory"},
        {"a/../x.log", "SECURITY_ERROR Log filename must stay within the app log directory"},
        {"..", "SECURITY_ERROR Log filename must stay within the app log directory"},
        {"a b.log", "SECURITY_ERROR Log filename must stay within the app log directory"},
        {"caf\xc3\xa9.log", "SECURITY_ERROR Log filename must stay within the app log directory"},
        {too_long, "SECURITY_ERROR Log filename must stay within the app log directory"},
        {"a/" + too_long + "/b", "SECURITY_ERROR Log filename must stay within the app log directory"},
        {"//", "SECURITY_ERROR Log filename must stay within the app log directory"},
        {"a/./", "a"},
    };
    for (const auto& c : cases) {
        auto cleaned = logging::safe_log_relative_path(c.input);
        // Joins a refusal's code and detail with a space, so one expected string per case covers
        // both outcomes.
        const std::string got =
            cleaned ? *cleaned : fmt::format("{} {}", cleaned.error().code(), cleaned.error().detail());
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

using LoggingCommandsTest = MaintenanceCommandsTest;

TEST_F(LoggingCommandsTest, AppendsLinesBelowTheLogFolder) {
    const auto log_dir = data_dir() / "logs";
    // The fake shell's log folder lies below the data folder, which the escape check further down
    // relies on.
    EXPECT_EQ(log_dir, shell_->directories().log);
    // Success carries no data, so the body is JSON null. The trailing slash is dropped as well:
    // "c" becomes a file in "a/b".
    EXPECT_EQ(call("append_to_log_file", {{"relPath", "a//b/./c/"}, {"content", "abc"}}), std::pair(true, nlohmann::json()));
    EXPECT_EQ(call("append_to_log_file", {{"relPath", "a/b/c"}, {"content", "abc"}}).first, true);
    EXPECT_EQ(call("append_to_log_file", {{"relPath", "a/b/c"}, {"content", ""}}).first, true);
    // Both spellings of the path reached one file. Each call adds a line break, so "abc", "abc"
    // and the empty content give three lines, the last one blank.
    EXPECT_EQ(read_file(log_dir / "a/b/c"), "abc\nabc\n\n");

    EXPECT_TRUE(call("append_to_log_file", {{"relPath", "client.log"}, {"content", "x\n"}}).first);
    // The line break is added even when the content already ends in one.
    EXPECT_EQ(read_file(log_dir / "client.log"), "x\n\n");

    auto [ok, refused] = call("append_to_log_file", {{"relPath", "../escape.log"}, {"content", "x"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(refused["code"], "SECURITY_ERROR");
    EXPECT_EQ(refused["message"], "Security error: Log filename must stay within the app log directory");
    // From the log folder, "../escape.log" would land directly in the data folder, so that is
    // where its absence is checked.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "escape.log"));

    // A file where the folder must go: the creation step names itself.
    std::ofstream(log_dir / "blocker") << "";
    auto [created, failure] = call("append_to_log_file", {{"relPath", "blocker/x.log"}, {"content", "x"}});
    EXPECT_FALSE(created);
    EXPECT_EQ(failure["code"], "IO_ERROR");
    EXPECT_TRUE(failure["message"].get<std::string>().starts_with("IO error: Failed to create the log directory: "))
        << failure;

    // A number where text is expected fails while the arguments are decoded. That answer is a
    // plain string, not an object with a code.
    auto [typed, decoding] = call("append_to_log_file", {{"relPath", 1}, {"content", "x"}});
    EXPECT_FALSE(typed);
    EXPECT_TRUE(decoding.get<std::string>().starts_with("invalid args `relPath` for command `append_to_log_file`"));
}

TEST_F(LoggingCommandsTest, AShellWithoutALogFolderIsAFileSystemError) {
    auto dirs = shell_->directories();
    // An empty path stands for a shell that has no log folder.
    dirs.log.clear();
    shell_->set_directories(dirs);
    auto [ok, error] = call("append_to_log_file", {{"relPath", "client.log"}, {"content", "x"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "FILE_SYSTEM_ERROR");
}

TEST_F(LoggingCommandsTest, ClientErrorsAreStoredOrDroppedBeforeTheRepositoryExists) {
    // Before start-up wired the repositories: dropped without an error.
    EXPECT_EQ(call("log_client_error", {{"level", "ERROR"}, {"errorType", "T"}, {"message", "early"}}),
              std::pair(true, nlohmann::json()));

    // Also registers the error log repository with the shell, so client errors sent from here on
    // are stored.
    open_database();
    EXPECT_EQ(call("log_client_error", {{"level", "ERROR"}, {"errorType", "TypeError"}, {"message", "m"}}),
              std::pair(true, nlohmann::json()));
    // Fills the optional fields, with an explicit null for the platform, which must be stored as
    // NULL just like a field left out.
    EXPECT_TRUE(call("log_client_error", {{"level", "WARN"},
                                          {"errorType", "E"},
                                          {"message", "full"},
                                          {"context", "ctx"},
                                          {"stack", "st"},
                                          {"metadata", "{}"},
                                          {"appVersion", "1.2.3"},
                                          {"platform", nullptr}})
                    .first);
    // Levels are case-sensitive: "error" is refused where "ERROR" was accepted.
    auto [ok, refused] = call("log_client_error", {{"level", "error"}, {"errorType", "E"}, {"message", "lower"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(refused.contains("code")) << refused;

    // Asks for all four messages, so a dropped or refused one that was stored after all would
    // raise the row count above two. The rowid order follows the order of insertion.
    auto rows = pool_->query("SELECT level, error_type, message, context, stack, metadata, app_version, platform "
                             "FROM error_logs WHERE message IN ('early', 'm', 'full', 'lower') ORDER BY rowid");
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 2u);
    const auto& first = (*rows)[0];
    EXPECT_EQ(*first.at(2).text(), "m");
    // Columns 3 to 7 are context, stack, metadata, app_version and platform, which the first call
    // left out.
    for (std::size_t i = 3; i < 8; ++i) EXPECT_TRUE(first.at(i).is_null()) << i;
    const auto& second = (*rows)[1];
    EXPECT_EQ(*second.at(0).text(), "WARN");
    EXPECT_EQ(*second.at(3).text(), "ctx");
    EXPECT_EQ(*second.at(6).text(), "1.2.3");
    EXPECT_TRUE(second.at(7).is_null());
}

TEST_F(LoggingCommandsTest, DiskSpaceIsAnsweredForAnExistingPathOnly) {
    auto [ok, space] = call("get_disk_space_command", {{"path", dir_.path().string()}});
    ASSERT_TRUE(ok) << space;
    ASSERT_EQ(space.size(), 1u);
    // The free space depends on the machine, so only the type is checked, not the amount.
    EXPECT_TRUE(space["availableBytes"].is_number_unsigned());

    // Lies inside the test's own temporary folder, where nothing creates it.
    const auto missing = (dir_.path() / "nowhere").string();
    auto [found, error] = call("get_disk_space_command", {{"path", missing}});
    EXPECT_FALSE(found);
    EXPECT_EQ(error["code"], "FILE_SYSTEM_ERROR");
    EXPECT_NE(error["message"].get<std::string>().find(missing), std::string::npos);

    // The length of 7 counts "/tmp", the NUL and "/x". Cut at the NUL, the path would name "/tmp"
    // and the space of another folder would be answered.
    auto [nul, refused] = call("get_disk_space_command", {{"path", std::string("/tmp\0/x", 7)}});
    EXPECT_FALSE(nul);
    EXPECT_EQ(refused["code"], "VALIDATION_ERROR");
    EXPECT_EQ(refused["message"], "Validation error: Path must not contain NUL characters");
}

} // namespace
} // namespace tovalo::commands::maintenance
