/*
 * Checks the path rules: when two project directory texts mean the same project, how a project
 * becomes a storage key, how file names are cleaned, and how paths are canonicalised, ordered and
 * stripped of a prefix. Identity, matching and ordering work on the text alone, while storage keys
 * and normalize_path consult the file system. The tests for those two therefore build real
 * directories in a temporary folder.
 */
#include "utils/paths/components.hpp"
#include "utils/paths/operations.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovalo::utils::paths {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ProjectIdentity, NormalisesAsTheTableSays) {
    struct Case {
        std::string input;
        std::optional<std::string> identity;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"   \t ", std::nullopt, std::nullopt},
        {"  /home/user/proj/  ", "/home/user/proj/", std::nullopt},
        {"c:/Users/Dev/Proj/", R"(C:\Users\Dev\Proj)", R"(c:\users\dev\proj)"},
        {R"(\\?\UNC\server\share\dir\)", R"(\\server\share\dir)", R"(\\server\share\dir)"},
        {"//?/unc/server/share/dir", R"(\\server\share\dir)", R"(\\server\share\dir)"},
        {R"(\\?\Volume{0}\dir)", R"(\\?\Volume{0}\dir)", std::nullopt},
        {R"(\\server\share\)", R"(\\server\share)", R"(\\server\share)"},
        {R"(C:\)", R"(C:\)", R"(c:\)"},
        {"C:", "C:", std::nullopt},
        {R"(\\\)", R"(\\)", R"(\\)"},
        {R"(\??\d:\x\)", R"(D:\x)", R"(d:\x)"},
        // Non-breaking space and ideographic space are Unicode white space.
        {"\xC2\xA0/srv/p\xE3\x80\x80", "/srv/p", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_project_directory_for_identity(c.input), c.identity);
        EXPECT_EQ(windows_project_directory_lookup_key(c.input), c.key);
    }
}

TEST(ProjectIdentity, MatchRule) {
    // Two blank texts match although neither has an identity, but a blank text does not match a
    // real path.
    EXPECT_TRUE(project_directories_match("  ", ""));
    EXPECT_FALSE(project_directories_match("  ", "/x"));
    EXPECT_TRUE(project_directories_match(" /home/a/p ", "/home/a/p"));
    // Without a Windows key the identities are compared exactly, so a trailing slash or a
    // different letter case separates two projects.
    EXPECT_FALSE(project_directories_match("/home/a/p/", "/home/a/p"));
    EXPECT_FALSE(project_directories_match("/home/a/P", "/home/a/p"));
    EXPECT_TRUE(project_directories_match("c:/Users/Dev/Proj/", R"(C:\USERS\dev\proj)"));
    EXPECT_TRUE(project_directories_match("c:/Users/Dev/Proj/", R"(\\?\C:\Users\Dev\Proj\)"));
    EXPECT_FALSE(project_directories_match("c:/Users/Dev/Proj", "c:/Users/Dev/Other"));
}

TEST(ProjectStorageKey, CanonicalPathForExistingAndTextForMissing) {
    TempDir tmp;
    const fs::path real = tmp.path() / "real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, tmp.path() / "link");

    // An existing directory is hashed by its resolved path, so the symlink and the "." spelling
    // below share this key. A path that cannot be resolved is hashed as text, which means the key
    // of a symlinked project can change once its target appears.
    const auto key = project_storage_key(real);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(project_storage_key(tmp.path() / "link"), key);
    EXPECT_EQ(project_storage_key(tmp.path() / "real" / "." ), key);

    // SHA-256("/does/not/exist") computed independently.
    EXPECT_EQ(project_storage_key("/does/not/exist"),
              "c7fc017cc216714b223593af4b6e4c0a53973a2f064340fcc5a4ab279719db3c");
}

TEST(SanitizeFilename, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Reserved device names are matched without regard to case and on the part before the dot, so
    // con.txt is prefixed while COM10 and CONSOLE pass. A tab turns into an underscore, but \x01
    // and \x7F are dropped. Names with nothing left after trimming become "unnamed".
    const Case cases[] = {
        {"con.txt", "_con.txt"},
        {"Aux", "_Aux"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"lpt9.log", "_lpt9.log"},
        {"a..b", "a_b"},
        {"...", "_"},
        {"~$x", "__x"},
        {"a/b:c", "a_b_c"},
        {"a\tb\x01" "c", "a_bc"},
        {"  .  ", "unnamed"},
        {"", "unnamed"},
        {"  report.  ", "report"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"del\x7F" "x", "delx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitize_filename(c.in), c.out);
    }
    EXPECT_EQ(sanitize_filename(std::string(70, 'a')), std::string(60, 'a'));
    // 59 ASCII bytes then a two-byte character: the cut does not split it.
    const std::string name = std::string(59, 'a') + "\xC3\xA9" + "zz";
    // The limit is 60 bytes, not characters. The é would fill bytes 60 and 61, so it is left out
    // whole and 59 bytes remain.
    EXPECT_EQ(sanitize_filename(name), std::string(59, 'a'));
    // The cut never leaves a trailing dot or blank.
    const std::pair<std::string, std::string> cut_cases[] = {
        {std::string(59, 'a') + ".txt", std::string(59, 'a')},
        {std::string(58, 'a') + ". x", std::string(58, 'a')},
        {"a" + std::string(59, ' ') + "bc", "a"},
        {std::string(57, 'a') + " . .zz", std::string(57, 'a')},
    };
    // Trimming has to happen after the cut as well. In the last case 57 letters plus " . .zz" are
    // cut to 60 bytes ending in blank, dot, blank, and all three go, leaving 57.
    for (const auto& [in, out] : cut_cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(sanitize_filename(in), out);
    }
}

TEST(NormalizePath, CanonicalOrFileSystemError) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "d");
    auto ok = normalize_path(tmp.path() / "d" / ".." / "d");
    ASSERT_TRUE(ok);
    // The expected value is canonicalised too, because the temporary folder may itself lie behind
    // a symlink.
    EXPECT_EQ(*ok, fs::canonical(tmp.path() / "d"));

    auto missing = normalize_path(tmp.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::FileSystemError);
    // The whole message is compared, including the operating system's wording for a missing file.
    EXPECT_EQ(missing.error().detail(),
              "Failed to canonicalize path " + (tmp.path() / "nope").string() + ": No such file or directory");
}

TEST(PathOrder, ComponentWise) {
    // As plain bytes the slash (0x2F) sorts after both "-" (0x2D) and "." (0x2E), which would put
    // a/b last here. By component, "a" is a prefix of "a-b" and of "a.txt", so a/b comes first.
    EXPECT_TRUE(compare_paths("a/b", "a-b") < 0);
    EXPECT_TRUE(compare_paths("a/b", "a.txt") < 0);
    EXPECT_TRUE(compare_paths("a", "a/b") < 0);
    EXPECT_TRUE(paths_equal("a/b", "a//b"));
    EXPECT_TRUE(paths_equal("/tmp", "/tmp/"));
    EXPECT_TRUE(paths_equal("a/./b", "a/b"));
    // ".." is kept as a component, unlike "." and doubled slashes: if a is a symlink, a/../b need
    // not be b.
    EXPECT_FALSE(paths_equal("a/../b", "b"));
    EXPECT_TRUE(compare_paths("B", "a") < 0);              // bytes, not case folded
    EXPECT_TRUE(compare_paths("z", "\xC3\xA9") < 0);       // bytes compare unsigned
    EXPECT_TRUE(path_starts_with("/p/sub", "/p"));
    // A prefix has to end at a component boundary, so /p does not cover /pfx.
    EXPECT_FALSE(path_starts_with("/pfx", "/p"));
    EXPECT_EQ(strip_path_prefix("/p/a/b", "/p/"), fs::path("a/b"));
    // Equal paths give an empty path, which is a match and differs from the nullopt for a path
    // outside the prefix.
    EXPECT_EQ(strip_path_prefix("/p", "/p"), fs::path());
    EXPECT_EQ(strip_path_prefix("/q/a", "/p"), std::nullopt);
}

} // namespace
} // namespace tovalo::utils::paths
