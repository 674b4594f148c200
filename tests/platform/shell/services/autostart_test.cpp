/*
 * Checks the desktop entry that starts the program at login: first the quoting of the program path
 * for the Exec line, then the life of the entry file from absent to written, replaced and removed,
 * inside a temporary folder.
 */
#include "platform/shell/services/autostart.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tovalo::platform::shell::services {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // Escaping happens twice, once for the quoted argument and once for the entry's string value.
    // A quote in the path therefore gets two backslashes before it, and one backslash becomes
    // four. '%' is doubled so that "%f" is not read as a field code. Spaces, ';' and the
    // apostrophe stay as they are inside the quotes.
    const Case cases[] = {
        {"/usr/bin/tovalo", R"("/usr/bin/tovalo")"},
        {"/opt/My Apps/tovalo", R"("/opt/My Apps/tovalo")"},
        {R"(/opt/a"b/tovalo)", R"("/opt/a\\"b/tovalo")"},
        {"/opt/$HOME/`id`/tovalo", R"("/opt/\\$HOME/\\`id\\`/tovalo")"},
        {R"(/opt/back\slash/tovalo)", R"("/opt/back\\\\slash/tovalo")"},
        {"/opt/100%/tovalo %f", R"("/opt/100%%/tovalo %%f")"},
        {"/opt/it's;rm -rf/tovalo", R"("/opt/it's;rm -rf/tovalo")"},
    };
    for (const auto& c : cases) {
        auto quoted = quote_exec_argument(c.path);
        ASSERT_TRUE(quoted) << c.path;
        EXPECT_EQ(*quoted, c.exec) << c.path;
    }
    // A line break would end the Exec line and start a key of its own.
    EXPECT_FALSE(quote_exec_argument("/opt/a\nX-Evil=1/tovalo"));
    // The length is given because a plain literal would end at the NUL and leave the valid path
    // "/opt/a".
    EXPECT_FALSE(quote_exec_argument(std::string("/opt/a\0b", 8)));
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    testing::TempDir dir;
    // Neither folder level is created here, so enable() has to make them.
    const auto folder = dir.path() / "config" / "autostart";
    Autostart autostart(folder, "app.tovalo.preview", "Tovalo Preview", "/opt/Tovalo Preview/tovalo");
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_TRUE(autostart.disable()) << "nothing to remove is fine";
    ASSERT_TRUE(autostart.enable());
    ASSERT_TRUE(autostart.is_enabled());
    EXPECT_EQ(autostart.entry_path(), folder / "app.tovalo.preview.desktop");
    std::ifstream in(autostart.entry_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compares the whole file, so key order and the final line break count too.
    EXPECT_EQ(text, "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Version=1.0\n"
                    "Name=Tovalo Preview\n"
                    "Exec=\"/opt/Tovalo Preview/tovalo\"\n"
                    "Terminal=false\n"
                    "StartupNotify=false\n"
                    "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(autostart.enable()) << "enabling twice replaces the entry";
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_FALSE(fs::exists(autostart.entry_path()));
}

} // namespace
} // namespace tovalo::platform::shell::services
