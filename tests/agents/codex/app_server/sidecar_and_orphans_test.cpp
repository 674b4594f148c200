// Finding the app-server's sidecars, staging ripgrep for its PATH, and
// stopping an app-server that an earlier run left behind.
#include "agents/codex/app_server/sidecar_tools.hpp"
#include "agents/codex/app_server/transport/orphans.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace tovalo::agents::codex::app_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SidecarTools : public ::testing::Test {
protected:
    void TearDown() override {
        sidecar_tools::set_sidecar_candidate_dirs_for_tests({});
        sidecar_tools::set_support_root_for_tests(std::nullopt);
        unsetenv("TOVALO_TEST_RG_BIN");
    }
    testing::TempDir dir_;
};

TEST_F(SidecarTools, FolderOrderComesBeforeNameOrder) {
    const fs::path first = dir_.path() / "first";
    const fs::path second = dir_.path() / "second";
    const std::string suffixed = "codex-app-server-" + std::string(sidecar_tools::kTargetTriple);
    write_file(first / suffixed, "x");
    write_file(second / "codex-app-server", "x");
    // A folder under the plain name does not count as the program.
    fs::create_directories(first / "codex-code-mode-host");
    sidecar_tools::set_sidecar_candidate_dirs_for_tests({first, second});

    EXPECT_EQ(sidecar_tools::resolve_sidecar_binary_path("codex-app-server"), first / suffixed);
    write_file(first / "codex-app-server", "x");
    EXPECT_EQ(sidecar_tools::resolve_sidecar_binary_path("codex-app-server"), first / "codex-app-server");
    EXPECT_EQ(sidecar_tools::resolve_sidecar_binary_path("codex-code-mode-host"), std::nullopt);
    EXPECT_EQ(sidecar_tools::resolve_sidecar_binary_path("rg"), std::nullopt);
}

TEST_F(SidecarTools, CodexPathFolderSitsBesideTheServersFolder) {
    const fs::path server = dir_.path() / "bin" / "codex-app-server";
    write_file(server, "x");
    EXPECT_EQ(sidecar_tools::bundled_codex_path_dir(server), std::nullopt);
    write_file(dir_.path() / "codex-path", "a file, not a folder");
    EXPECT_EQ(sidecar_tools::bundled_codex_path_dir(server), std::nullopt);
    fs::remove(dir_.path() / "codex-path");
    fs::create_directories(dir_.path() / "codex-path");
    EXPECT_EQ(sidecar_tools::bundled_codex_path_dir(server), dir_.path() / "codex-path");
}

TEST_F(SidecarTools, ToolFromTheEnvironment) {
    const fs::path rg = dir_.path() / "rg";
    write_file(rg, "x");
    struct Case {
        std::optional<std::string> value;
        std::optional<fs::path> found;
        std::string error; // empty: no error
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"   ", std::nullopt, ""},
        {"  " + rg.string() + "\n", rg, ""},
        {dir_.path().string(), std::nullopt,
         "TOVALO_TEST_RG_BIN points to '" + dir_.path().string() + "' but that file does not exist"},
        {(dir_.path() / "missing").string(), std::nullopt,
         "TOVALO_TEST_RG_BIN points to '" + (dir_.path() / "missing").string() + "' but that file does not exist"},
    };
    for (const auto& c : cases) {
        if (c.value) setenv("TOVALO_TEST_RG_BIN", c.value->c_str(), 1);
        else unsetenv("TOVALO_TEST_RG_BIN");
        auto got = sidecar_tools::binary_from_env("TOVALO_TEST_RG_BIN");
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, c.found);
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
        }
    }
}

TEST_F(SidecarTools, StagedRipgrepIsAnExecutableCopyInTheSupportFolder) {
    sidecar_tools::set_support_root_for_tests(dir_.path() / "cache");
    EXPECT_EQ(*sidecar_tools::prepare_first_available_path_tool_dir("rg", {}), std::vector<fs::path>{});

    const fs::path good = dir_.path() / "tools" / "rg";
    write_file(good, "ripgrep v1");
    ::chmod(good.c_str(), 0600);
    // The first candidate is gone: the next one is staged.
    auto staged = sidecar_tools::prepare_first_available_path_tool_dir("rg", {dir_.path() / "gone" / "rg", good});
    ASSERT_TRUE(staged) << staged.error().to_string();
    ASSERT_EQ(staged->size(), 1u);
    const fs::path target = staged->front() / "rg";
    EXPECT_EQ(read_file(target), "ripgrep v1");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A later start replaces the staged copy whole.
    write_file(good, "ripgrep v2");
    ASSERT_TRUE(sidecar_tools::prepare_first_available_path_tool_dir("rg", {good}));
    EXPECT_EQ(read_file(target), "ripgrep v2");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(staged->front())) ++entries;
    EXPECT_EQ(entries, 1u); // no temporary file left beside it
}

TEST_F(SidecarTools, PathGainsOnlyExistingFoldersOnce) {
    const fs::path tools = dir_.path() / "tools";
    fs::create_directories(tools);
    const std::string inherited = std::getenv("PATH") ? std::getenv("PATH") : "";
    auto path = sidecar_tools::path_with_prepended_dirs({tools, dir_.path() / "missing", tools});
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_TRUE(path->starts_with(tools.string() + ":")) << *path;
    EXPECT_EQ(path->find(tools.string(), 1), std::string::npos) << *path;
    EXPECT_EQ(path->find("missing"), std::string::npos) << *path;
}

// Starts `program` with `args` as a child that the desktop did not record.
pid_t start(const fs::path& program, const std::string& arg) {
    std::string path = program.string();
    std::string a = arg;
    char* argv[] = {path.data(), a.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

// The child's status; -1 when it did not end within a minute (then killed).
int wait_status(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

TEST(PreviousAppServer, IsStoppedOnlyWhenItIsAnAppServerOfOurs) {
    testing::TempDir dir;
    const fs::path server = dir.path() / "bin" / "codex-app-server";
    const fs::path other = dir.path() / "bin" / "something-else";
    fs::create_directories(server.parent_path());
    // Copies, not links: the check reads the executable's own name.
    fs::copy_file("/bin/sleep", server);
    fs::copy_file("/bin/sleep", other);
    const fs::path pid_file = dir.path() / "app-server.pid";

    const pid_t orphan = start(server, "30");
    write_file(pid_file, std::to_string(orphan));
    transport::orphans::terminate_previous_app_server(pid_file);
    const int status = wait_status(orphan);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(fs::exists(pid_file));

    // Another program under a recycled pid is left running; the stale file goes.
    const pid_t stranger = start(other, "30");
    write_file(pid_file, std::to_string(stranger));
    transport::orphans::terminate_previous_app_server(pid_file);
    EXPECT_FALSE(testing::process_gone(stranger, 200ms));
    EXPECT_FALSE(fs::exists(pid_file));
    ::kill(stranger, SIGKILL);
    wait_status(stranger);
}

// Every app-server of ours has the name and the uid; one that ended leaves its
// file behind, and its id can be given to another, of another profile or run,
// which must go on. The file tells them apart by the start time it recorded.
TEST(PreviousAppServer, IsStoppedOnlyWhenItIsTheProcessTheFileRecorded) {
    testing::TempDir dir;
    const fs::path server = dir.path() / "bin" / "codex-app-server";
    fs::create_directories(server.parent_path());
    fs::copy_file("/bin/sleep", server);
    const fs::path pid_file = dir.path() / "app-server.pid";

    // The writer records the start time of the child it names.
    const pid_t recorded = start(server, "30");
    const auto started = transport::orphans::process_start_time(recorded);
    ASSERT_TRUE(started);
    transport::orphans::record_app_server_pid(pid_file, recorded);
    std::istringstream words(read_file(pid_file));
    pid_t pid = 0;
    std::uint64_t at = 0;
    EXPECT_TRUE(words >> pid >> at);
    EXPECT_EQ(pid, recorded);
    EXPECT_EQ(at, *started);
    transport::orphans::clear_app_server_pid(pid_file, recorded);
    ::kill(recorded, SIGKILL);
    wait_status(recorded);

    struct Case {
        std::string name;
        // What the file says after the process's id: its start time, another
        // process's, or nothing (a file of an older build).
        std::optional<std::int64_t> start_offset;
        bool stopped;
    };
    for (const Case& c : std::vector<Case>{{"its own start", 0, true},
                                           {"an earlier process's start", -1, false},
                                           {"a later process's start", 1, false},
                                           {"no start", std::nullopt, true}}) {
        const pid_t running = start(server, "30");
        const auto own = transport::orphans::process_start_time(running);
        ASSERT_TRUE(own) << c.name;
        std::string text = std::to_string(running);
        if (c.start_offset) text += " " + std::to_string(static_cast<std::int64_t>(*own) + *c.start_offset);
        write_file(pid_file, text + "\n");
        EXPECT_EQ(transport::orphans::read_pid(pid_file), running) << c.name;
        transport::orphans::terminate_previous_app_server(pid_file);
        EXPECT_FALSE(fs::exists(pid_file)) << c.name;
        // A fatal signal marks its target as ending the moment it is sent, so
        // a SIGKILL now is what ends a process that was left alone.
        if (!c.stopped) ::kill(running, SIGKILL);
        const int status = wait_status(running);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": " << status;
        EXPECT_EQ(WTERMSIG(status), c.stopped ? SIGTERM : SIGKILL) << c.name;
    }
}

} // namespace
} // namespace tovalo::agents::codex::app_server
