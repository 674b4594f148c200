// The embedded bundle read by several threads at once, first thing in a
// process: each must get the bridge scripts (a window built meanwhile got
// none once GLib was still building the bundle for another thread).
#include "platform/shell/gtk/embedded_assets.hpp"
#include "platform/shell/gtk/shell_test_app.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::testing::shell {

int first_lookups_at_once() {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> empty{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // All start together: the first lookup of the process is everyone's.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            if (platform::shell::gtk::bridge_script("main_world.js").empty()) empty.fetch_add(1);
            GBytes* page = platform::shell::gtk::lookup_web_asset("index.html");
            if (page) {
                g_bytes_unref(page);
            } else {
                empty.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return empty.load() == 0 ? 0 : 1;
}

namespace {

TEST(EmbeddedAssets, EveryThreadOfAFreshProcessGetsTheBundle) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "'" + exe + "' --first-lookups";
    for (int run = 0; run < 20; ++run) {
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": a thread got no bundle";
    }
}

} // namespace
} // namespace tovalo::testing::shell
