/*
 * Checks how absolute paths are shortened for display, and which parent folder is shown beside a
 * file name. Project-relative text is preferred, then ~ for the home directory, then the path
 * itself; the folder functions build on that shown text. The last tests cover the home directory
 * lookup, which must give concurrent callers one shared value.
 */
#include "chat/presentation/content/files/path_resolver/display_path.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovalo::chat::presentation::content::files::path_resolver {
namespace {

// The project lies under the home directory, so both roots match its files and the cases prove
// which one wins.
const DisplayPathRoots kRoots{"/home/u/p", "/home/u"};

TEST(DisplayPath, RelativeToTheProjectElseUnderHomeElseAsIs) {
    struct Case {
        const char* path;
        const char* shown;
    } cases[] = {
        {"/home/u/p/src/a.rs", "src/a.rs"},
        {"/home/u/p", "."},
        {"/home/u/other/x", "~/other/x"},
        {"/home/u", "~"},
        {"/home/uu/x", "/home/uu/x"},
        {"'file:///home/u/p/'", "."},
        {"\"/home/u/p/src/\"", "src"},
        {"./src/a.rs", "src/a.rs"},
        {"C:\\work\\a.rs", "C:/work/a.rs"},
        {"/home/u/p/../q", "../q"},  // textual: ".." is not resolved
        {"///", "/"},
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(display_path(c.path, kRoots), c.shown) << c.path;
    EXPECT_EQ(display_path("/home/u/x", {}), "/home/u/x");
    // Roots are normalised; one that normalises to nothing never matches.
    EXPECT_EQ(display_path("/home/u/p/a.rs", {" /home/u/p/ ", std::nullopt}), "a.rs");
    EXPECT_EQ(display_path("/a.rs", {"/", "///"}), "/a.rs");
}

TEST(DisplayFolder, TheShownParentWithASlash) {
    struct Case {
        const char* path;
        std::optional<std::string> folder;
    } cases[] = {
        {"src/a.rs", "src/"},
        {"/home/u/p/a.rs", std::nullopt},
        {"a.rs", std::nullopt},
        {"/a.rs", "/"},
        {"/home/u/docs/a.txt", "~/docs/"},
        {"/home/u/a.txt", "~/"},
        {"/etc/x/a.conf", "/etc/x/"},
        {"C:/Users/me/notes/MEMORY.md", "C:/Users/me/notes/"},
    };
    // The parent is cut from the shown text: /home/u/p/a.rs shows as a.rs and has none, while
    // /home/u/a.txt shows as ~/a.txt and gives ~/.
    for (const auto& c : cases) EXPECT_EQ(display_folder(c.path, kRoots), c.folder) << c.path;
}

TEST(AttachmentDisplayFolder, NoneForCachesAndTemporaryFolders) {
    struct Case {
        const char* path;
        std::optional<std::string> folder;
    } cases[] = {
        {"/tmp/shot.png", std::nullopt},
        {"/home/u/.cache/x.png", std::nullopt},
        {"/home/u/Library/Caches/a/x.png", std::nullopt},
        {"/home/u/.local/share/app/x.png", std::nullopt},
        {"/home/u/AppData/Roaming/x.png", std::nullopt},
        {"/private/var/folders/ab/T/x.png", std::nullopt},
        {"/home/u/Pictures/x.png", "~/Pictures/"},
        {"/home/u/.cachex/x.png", "~/.cachex/"},
        {"/home/u/p/img/a.png", "img/"},
        {"/srv/img/a.png", "/srv/img/"},
    };
    // Cache folders are matched as whole segments, so .cachex still shows its folder.
    for (const auto& c : cases) EXPECT_EQ(attachment_display_folder(c.path, kRoots), c.folder) << c.path;
    // A project inside a temporary folder still shows its own folders.
    EXPECT_EQ(attachment_display_folder("/tmp/p/img/a.png", {"/tmp/p", std::nullopt}), "img/");
}

TEST(TemporaryPath, TheFixedRootsAndTheProcessTemporaryDirectory) {
    EXPECT_TRUE(is_temporary_path("/tmp"));
    EXPECT_TRUE(is_temporary_path("/tmp/a/b.png"));
    EXPECT_TRUE(is_temporary_path("/var/folders/xy/T"));
    EXPECT_FALSE(is_temporary_path("/tmpfiles/a"));
    EXPECT_FALSE(is_temporary_path("/"));
    EXPECT_FALSE(is_temporary_path("/var/folder/a"));
    // Asked for at run time, because the environment can move it away from the fixed roots.
    const auto temporary = std::filesystem::temp_directory_path();
    EXPECT_TRUE(is_temporary_path(temporary.native() + "/x.png"));
}

TEST(HomeDirectory, NormalisedTextOfThePlatformHome) {
    EXPECT_EQ(home_directory_text(std::filesystem::path("/home/u/")), "/home/u");
    EXPECT_EQ(home_directory_text(std::filesystem::path(" C:\\Users\\u\\ ")), "C:/Users/u");
    // A byte that is not valid UTF-8 becomes the replacement character, so the result is valid
    // text.
    EXPECT_EQ(home_directory_text(std::filesystem::path("/home/\xFFu")), "/home/\uFFFDu");
    EXPECT_EQ(home_directory_text(std::filesystem::path("/")), std::nullopt);
    EXPECT_EQ(home_directory_text(std::filesystem::path("")), std::nullopt);
    EXPECT_EQ(home_directory_text(std::nullopt), std::nullopt);
}

TEST(HomeDirectory, ComputedOnceForConcurrentFirstCallers) {
    // Holds addresses, not values: equal text from two separate computations would not prove a
    // single shared object.
    std::vector<const std::optional<std::string>*> seen(8, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value, since the loop changes it while threads run. Each thread
        // writes its own element, so no lock is needed.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = &home_directory();
        });
    }
    // Released after all threads exist, to make their first calls overlap as far as possible.
    go = true;
    // The joins must come before seen is read.
    for (auto& thread : threads) thread.join();
    for (const auto* home : seen) EXPECT_EQ(home, seen.front());
    if (const auto& home = home_directory()) {
        // Normalising the stored text again must change nothing. A machine without a home
        // directory skips this check.
        EXPECT_EQ(home_directory_text(std::filesystem::path(*home)), *home);
    }
}

} // namespace
} // namespace tovalo::chat::presentation::content::files::path_resolver
