/*
 * Pins the purely textual rules for paths found in diffs, links and program output: cleaning a
 * root, reducing a path to one form, splitting off a position, and telling paths from words and
 * web addresses. No file is touched, so each result depends on the text alone.
 */
#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::presentation::content::files::path_resolver {
namespace {

TEST(NormalizeProjectRoot, TrimsAndDropsTrailingSlashes) {
    EXPECT_EQ(normalize_project_root("  /p/  "), "/p");
    EXPECT_EQ(normalize_project_root("C:\\work\\"), "C:/work");
    // A root made of slashes alone becomes empty, which callers treat as having no root.
    EXPECT_EQ(normalize_project_root("/"), "");
    EXPECT_EQ(normalize_project_root("///"), "");
}

TEST(NormalizeDiffPath, OneFormForPathsFromDiffsLinksAndOutput) {
    // The trailing run of digits and separators goes as one piece: log2:10 leaves log and 12:30
    // leaves nothing, while file123 has no separator and stays whole. The root is removed at a
    // segment border, so /p does not touch /pq/a.rs, and a path equal to the root becomes empty.
    struct Case {
        const char* path;
        std::optional<std::string> root;
        const char* normalized;
    } cases[] = {
        {"./src/main.rs:12:5", "/p", "src/main.rs"},
        {"/p/src/a.rs", "/p/", "src/a.rs"},
        {"/p", "/p", ""},
        {"file:///p/a.rs#L3", "/p", "a.rs"},
        {"log2:10", std::nullopt, "log"},
        {"12:30", std::nullopt, ""},
        {"release.2024", std::nullopt, "release.2024"},
        {"file123", std::nullopt, "file123"},
        {"src\\a.rs;7", std::nullopt, "src/a.rs"},
        {"/pq/a.rs", "/p", "/pq/a.rs"},
        {"././src/", std::nullopt, "src"},
        {"/p/a.rs", "/", "/p/a.rs"},  // a root that normalises to nothing removes nothing
        {"  ", "/p", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_diff_path(c.path, c.root), c.normalized) << c.path;
}

TEST(ParsePathLocation, SplitsOffLineAndColumn) {
    // At most two numbers are taken from the end, so a.rs:1:2:3 keeps :1 in its path. A number
    // must be from 1 to 4294967295; a plain suffix outside that range stays part of the path. A #L
    // fragment is removed even when it gives no position, as with the range L10-L20.
    struct Case {
        const char* token;
        const char* path;
        std::optional<std::uint32_t> line;
        std::optional<std::uint32_t> column;
    } cases[] = {
        {"'src/a.rs:7'", "src/a.rs", 7, std::nullopt},
        {"src/a.rs:12:5", "src/a.rs", 12, 5},
        {"a.rs:1:2:3", "a.rs:1", 2, 3},
        {"a.rs#L10C5", "a.rs", 10, 5},
        {"a.rs#L10:5", "a.rs", 10, 5},
        {"a.rs#L10c5", "a.rs", 10, 5},
        {"a.rs#L10-L20", "a.rs", std::nullopt, std::nullopt},
        {"a.rs#L+4", "a.rs", 4, std::nullopt},
        {"a.rs#L0:7:9", "a.rs", 7, 9},  // zero is skipped
        {"C:/x.rs:10", "C:/x.rs", 10, std::nullopt},
        {"a.rs:0", "a.rs:0", std::nullopt, std::nullopt},
        {"a.rs:", "a.rs:", std::nullopt, std::nullopt},
        {"a.rs:4294967296", "a.rs:4294967296", std::nullopt, std::nullopt},
        {"a.rs:4294967295", "a.rs", 4294967295u, std::nullopt},
        {"a.rs;3", "a.rs", 3, std::nullopt},
        {"`\"a.rs\"`", "a.rs", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto location = parse_path_location(c.token);
        EXPECT_EQ(location.path, c.path) << c.token;
        EXPECT_EQ(location.line, c.line) << c.token;
        EXPECT_EQ(location.column, c.column) << c.token;
        EXPECT_EQ(location.end_line, std::nullopt) << c.token;
        EXPECT_EQ(location.end_column, std::nullopt) << c.token;
    }
}

TEST(LooksLikeTrackedPath, PathsButNotWordsDomainsOrUrls) {
    // A known name, a separator or a short extension is enough.
    for (const char* token : {"README", "Dockerfile", "src/", ".gitignore", "lib/jquery.min.js", "my_file.test.ts",
                              "'src/a.rs'", "./Makefile", "a\\b", "x.y"}) {
        EXPECT_TRUE(looks_like_tracked_path(token)) << token;
    }
    // Here jquery.min.js is refused because it reads like a host name; the same file under lib/ is
    // accepted above.
    for (const char* token : {"notes", "src", "e.g.", "x.verylongextension", "foo => bar.rs", "(see a.rs)",
                              "example.com", "jquery.min.js", "https://x.rs/a", "file:///a.rs", "site:a.rs",
                              "www.a.rs", "", "``", "README.", "readme-old"}) {
        EXPECT_FALSE(looks_like_tracked_path(token)) << token;
    }
}

TEST(LooksLikeWebOrSearchToken, DomainsOperatorsAndUrls) {
    // The part before the first slash decides, so docs.api/readme.md counts as a web address
    // despite its file name.
    for (const char* token : {"github.com/org/repo", "docs.api/readme.md", "index.app", "EXAMPLE.COM",
                              "app.module.ts", "docs.example.org", "filetype:pdf", "a://b"}) {
        EXPECT_TRUE(looks_like_web_or_search_token(token)) << token;
    }
    // An underscore cannot belong to a host name, which saves my_file.test.ts, whereas
    // app.module.ts above is taken for a domain.
    for (const char* token : {"main.rs", "setup.py", "", "a..b", "my_file.test.ts", "src/main.rs", "x"}) {
        EXPECT_FALSE(looks_like_web_or_search_token(token)) << token;
    }
}

TEST(IsSpecialBasename, WellKnownNamesWithoutExtension) {
    EXPECT_TRUE(is_special_basename("docs/CHANGELOG"));
    EXPECT_TRUE(is_special_basename("justfile"));
    // A trailing slash leaves an empty base name, and the next line shows that the whole name must
    // match.
    EXPECT_FALSE(is_special_basename("docs/"));
    EXPECT_FALSE(is_special_basename("Makefile.am"));
}

} // namespace
} // namespace tovalo::chat::presentation::content::files::path_resolver
