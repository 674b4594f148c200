// The metadata of project files, inspected on real files.
#include "commands/filesystem/project/project_files/file_info.hpp"

#include "commands/filesystem/git/git_repo.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace tovalo::commands::filesystem::project::project_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovalo::testing::run_git_task;
using tovalo::testing::write_file;

// Builds file records from real files in a temporary folder and checks their names, types, sizes,
// line counts, times and order. The tests pass relative paths to infos(), which runs the builder
// against root_, and only() picks the record when exactly one is expected. An entry that cannot be
// described is missing from the result and leaves just a log line, so those tests capture the log
// around the call.
class FileInfoTest : public ::testing::Test {
protected:
    // Resolves links in the temporary folder's own path, so that the paths and log texts compared
    // below have one spelling.
    void SetUp() override { root_ = fs::canonical(tmp_.path()); }

    std::vector<ProjectFileInfo> infos(std::vector<fs::path> paths, bool line_counts = true,
                                       LinkRule links = LinkRule::Followed) {
        return run_git_task(build_project_file_infos(std::move(paths), root_, line_counts, links));
    }
    // Returns a reference into the list, so the list must outlive its use: either a named variable
    // or a temporary used within the same expression.
    const ProjectFileInfo& only(const std::vector<ProjectFileInfo>& list) {
        EXPECT_EQ(list.size(), 1u);
        return list.front();
    }

    tovalo::testing::TempDir tmp_;
    fs::path root_;
};

TEST_F(FileInfoTest, NamesExtensionsAndTypes) {
    struct Case {
        std::string path;
        std::string name;
        std::optional<std::string> extension;
        std::string type;
        bool binary;
        bool hidden;
        bool counted;
    };
    // The extension is lower-cased while the name keeps its case, and a leading dot alone makes no
    // extension. Type and binary flag are separate: photo.heic is an image yet not binary, so its
    // lines are counted, while logo.png is binary and gets no count.
    const std::vector<Case> cases = {
        {"src/Main.RS", "Main.RS", "rs", "rust", false, false, true},
        {".gitignore", ".gitignore", std::nullopt, "file", false, true, true},
        {"logo.png", "logo.png", "png", "binary", true, false, false},
        {"photo.heic", "photo.heic", "heic", "image", false, false, true},
        {"notes", "notes", std::nullopt, "file", false, false, true},
        {"App.JS", "App.JS", "js", "javascript", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        write_file(root_ / c.path, "x\n");
        const auto list = infos({c.path});
        const auto& info = only(list);
        EXPECT_EQ(info.path, c.path);
        EXPECT_EQ(info.relative_path, c.path);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.extension, c.extension);
        EXPECT_EQ(info.file_type, c.type);
        EXPECT_EQ(info.is_binary, c.binary);
        EXPECT_EQ(info.is_hidden, c.hidden);
        EXPECT_FALSE(info.is_directory);
        EXPECT_EQ(info.size, 2u);
        EXPECT_EQ(info.line_count.has_value(), c.counted);
    }
}

TEST_F(FileInfoTest, LineCounts) {
    // Every "\n" ends a line, and text after the last one adds another: "a\nb" has one newline
    // plus a rest, so 2, and "a\nb\n" has two newlines and no rest, so also 2. A lone "\r" ends
    // nothing, so "a\rb\r" is 1.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n", 1}, {"", 0}, {"a\r\nb\r\n", 2}, {"a\rb\r", 1},
    };
    for (const auto& [content, lines] : cases) {
        SCOPED_TRACE(::testing::PrintToString(content));
        write_file(root_ / "f.txt", content);
        EXPECT_EQ(only(infos({"f.txt"})).line_count, lines);
    }
    // Not asked for: no count.
    EXPECT_EQ(only(infos({"f.txt"}, false)).line_count, std::nullopt);
}

TEST_F(FileInfoTest, OnlyFilesUpToTwoMillionBytesAreCounted) {
    // A file of newlines has as many lines as bytes, so the count shows that the limit itself is
    // included. One byte more still gives a size, but no count.
    write_file(root_ / "limit.txt", std::string(2'000'000, '\n'));
    write_file(root_ / "over.txt", std::string(2'000'001, '\n'));
    const auto list = infos({"limit.txt", "over.txt"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].line_count, 2'000'000u);
    EXPECT_EQ(list[1].size, 2'000'001u);
    EXPECT_EQ(list[1].line_count, std::nullopt);
}

TEST_F(FileInfoTest, DirectoriesLinksAndUnreadableEntries) {
    fs::create_directories(root_ / "dir");
    fs::create_symlink(root_ / "dir", root_ / "dir-link");
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    // A link to a device is neither counted nor read.
    fs::create_symlink("/dev/zero", root_ / "zero.txt");
    platform::log::capture_start();
    const auto list = infos({"dir", "dir-link", "dangling", "zero.txt"});
    const auto logs = platform::log::capture_take();
    // Four paths went in; the dangling link is dropped because its target has no metadata.
    ASSERT_EQ(list.size(), 3u);
    for (const auto& info : list) {
        SCOPED_TRACE(info.path);
        EXPECT_EQ(info.size, 0u);
        EXPECT_EQ(info.line_count, std::nullopt);
        // Links are followed here, so dir-link is reported as a directory like dir itself.
        EXPECT_EQ(info.is_directory, info.path != "zero.txt");
    }
    // The log names the full path although the request was relative.
    const std::string shown = (root_ / "dangling").string();
    EXPECT_NE(logs.find("Skipping project file with unreadable metadata: " + shown + " (Failed to get metadata for " +
                        shown + ": No such file or directory)"),
              std::string::npos)
        << logs;

    // Shown as links, they are files of their own, alike whatever they lead to.
    const auto as_links = infos({"dir-link", "dangling", "zero.txt"}, true, LinkRule::AsLink);
    // The dangling link is present this time, as a link shown for itself does not need its target.
    ASSERT_EQ(as_links.size(), 3u);
    for (const auto& info : as_links) {
        SCOPED_TRACE(info.path);
        EXPECT_FALSE(info.is_directory);
        EXPECT_EQ(info.size, 0u);
        EXPECT_EQ(info.line_count, std::nullopt);
    }
}

// The listed folder, as the listing resolved it, turned into a link to
// another folder since: the file there of the same name is not counted.
TEST_F(FileInfoTest, AListedFolderThatIsALinkNowHasNoLineCounts) {
    const fs::path listed = root_ / "listed";
    write_file(listed / "notes.txt", "a\nb\n");
    write_file(root_ / "elsewhere" / "notes.txt", "1\n2\n3\n4\n5\n");
    // Both calls pass the same two paths; only what lies at them changes in between.
    const auto count = [&] { return run_git_task(line_count_for_project_file(listed, listed / "notes.txt")); };
    EXPECT_EQ(count(), 2u);
    // Frees the name for the link.
    fs::rename(listed, root_ / "listed.real");
    fs::create_directory_symlink(root_ / "elsewhere", listed);
    // The file now reached through the link has five lines, so a 5 here would mean that the link
    // had been followed.
    EXPECT_EQ(count(), std::nullopt);
}

TEST_F(FileInfoTest, ModificationTimes) {
    write_file(root_ / "late.txt", "x");
    write_file(root_ / "early.txt", "x");
    // UTIME_OMIT leaves the access time alone. The nanoseconds are cut to milliseconds, not
    // rounded: 987'654'321 becomes 987, which gives 1'700'000'000'987 below.
    const struct timespec late[2] = {{0, UTIME_OMIT}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "late.txt").c_str(), late, 0), 0);
    const struct timespec early[2] = {{0, UTIME_OMIT}, {-10, 0}};
    // Not every file system can store a time before 1970, and without one there is nothing to
    // check.
    if (::utimensat(AT_FDCWD, (root_ / "early.txt").c_str(), early, 0) != 0) GTEST_SKIP() << "no times before 1970";
    platform::log::capture_start();
    const auto list = infos({"late.txt", "early.txt"});
    const auto logs = platform::log::capture_take();
    // only() also proves that early.txt is left out of the list, not returned with some other
    // time.
    EXPECT_EQ(only(list).modified_at, 1'700'000'000'987);
    EXPECT_NE(logs.find("Modified time for " + (root_ / "early.txt").string() + " is before the Unix epoch"),
              std::string::npos)
        << logs;
}

TEST_F(FileInfoTest, SortedByLowerCasedPath) {
    // The names with "É" are written as UTF-8 bytes. The "t" and the dot after the escapes are not
    // hex digits, so each escape ends where it should.
    for (const auto* name : {"b.txt", "A.txt", "a.md", "\xc3\x89t\xc3\xa9.txt", "z.txt"}) write_file(root_ / name, "x");
    std::vector<std::string> paths;
    // Passed out of order on purpose. "A.txt" compares as "a.txt" and so falls between "a.md" and
    // "b.txt", where plain byte order would put it first.
    for (const auto& info : infos({"b.txt", "\xc3\x89t\xc3\xa9.txt", "A.txt", "z.txt", "a.md"}))
        paths.push_back(info.path);
    // "É" lower-cases to "é", whose bytes follow every ASCII letter.
    EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "A.txt", "b.txt", "z.txt", "\xc3\x89t\xc3\xa9.txt"}));
}

TEST(FileTypeForExtension, Table) {
    // The lookup is exact: "JS" is just a "file". That App.JS is typed as javascript above depends
    // on the extension being lower-cased before it gets here.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"js", "javascript"}, {"jsx", "javascript"}, {"ts", "typescript"}, {"tsx", "typescript"},
        {"md", "markdown"},   {"markdown", "markdown"}, {"py", "python"}, {"rs", "rust"},
        {"css", "css"},       {"scss", "css"},        {"json", "json"},   {"gif", "image"},
        {"jpg", "image"},     {"jpeg", "image"},      {"png", "image"},   {"webp", "image"},
        {"heic", "image"},    {"heif", "image"},      {"JS", "file"},     {"c", "file"},
    };
    for (const auto& [extension, type] : cases) EXPECT_EQ(file_type_for_extension(extension, false), type) << extension;
    EXPECT_EQ(file_type_for_extension(std::nullopt, false), "file");
    // The binary flag wins even over a known extension.
    EXPECT_EQ(file_type_for_extension("rs", true), "binary");
}

} // namespace
} // namespace tovalo::commands::filesystem::project::project_files
