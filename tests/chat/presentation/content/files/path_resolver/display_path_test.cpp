#include "chat/presentation/content/files/path_resolver/display_path.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::presentation::content::files::path_resolver {
namespace {

const std::optional<std::string> kRoot = "/home/me/project";
const std::optional<std::string> kHome = "/home/me";

TEST(DisplayPath, RelativeToTheProjectElseUnderHomeElseAsIs) {
    struct Case {
        const char* path;
        const char* shown;
    } cases[] = {
        {"/home/me/project/src/a.cpp", "src/a.cpp"},
        {"/home/me/project", "."},
        {"/home/me/project/", "."},
        {"/home/me/project//src/./b/../a.cpp", "src/a.cpp"},
        {"/home/me/projectx/a", "~/projectx/a"},
        {"/home/me", "~"},
        {"/home/me/notes/x.md", "~/notes/x.md"},
        {"/etc/hosts", "/etc/hosts"},
        {"/../etc", "/etc"},
        {"relative/a", "relative/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_path(c.path, kRoot, kHome), c.shown) << c.path;
    EXPECT_EQ(display_path("/home/me/x", std::nullopt, std::nullopt), "/home/me/x");
}

TEST(DisplayFolder, TheShownParentWithASlash) {
    struct Case {
        const char* path;
        std::optional<std::string> folder;
    } cases[] = {
        {"/home/me/project/MEMORY.md", std::nullopt},
        {"/home/me/project/docs/MEMORY.md", "docs/"},
        {"/home/me/.claude/CLAUDE.md", "~/.claude/"},
        {"/home/me/CLAUDE.md", "~/"},
        {"/CLAUDE.md", "/"},
        {"/etc/x/CLAUDE.md", "/etc/x/"},
        {"MEMORY.md", std::nullopt},
        {"C:/Users/me/notes/MEMORY.md", "C:/Users/me/notes/"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_folder(c.path, kRoot, kHome), c.folder) << c.path;
}

TEST(HomeDirectory, ReadOnceAndCleaned) {
    const auto& home = home_directory();
    EXPECT_EQ(&home, &home_directory());
    if (home) {
        EXPECT_FALSE(home->empty());
        EXPECT_EQ(*home, clean_path(*home));
    }
}

} // namespace
} // namespace tovalo::chat::presentation::content::files::path_resolver
