// Entry of tovalo_shell_tests. The switches that let WebKit run as root in a
// container and render without a GPU are set here, for the tests only; the
// program itself never sets them. With "--shell-test-app" the binary plays
// the desktop program for the single-instance and restart tests.
#include "platform/shell/gtk/shell_test_app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);

    if (argc >= 2 && std::strcmp(argv[1], "--first-lookups") == 0) return tovalo::testing::shell::first_lookups_at_once();
    if (argc >= 2 && std::strcmp(argv[1], "--collector-threads") == 0)
        return tovalo::testing::shell::collect_while_answering_the_page();
    if (argc >= 2 && std::strcmp(argv[1], "--shell-test-app") == 0) {
        return tovalo::testing::shell::run_shell_test_app(argc, argv);
    }

    // Private data and cache folders for the webviews of this run.
    char pattern[] = "/tmp/tovalo-shell-tests-XXXXXX";
    if (const char* dir = ::mkdtemp(pattern)) {
        ::setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (std::string(dir) + "/cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return status;
}
