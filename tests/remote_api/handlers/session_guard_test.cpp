// The remote handlers' tests start git children (the program's, some stalled
// on a repository's held settings for as long as the test runs) and fake
// servers: the executable leads a session of its own and a guard outside it
// empties the session once the executable is gone (support/session_guard.cpp),
// so that ctest's SIGKILL at a time-out leaves none of them behind.
#include "support/child_processes.hpp"
#include "support/hang_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tovalo::testing {
namespace {

// The driver as ctest starts a test executable: its own process, in no
// guarded session yet, so that it guards itself.
pid_t start_driver(const std::filesystem::path& pid_file) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("TOVALO_TEST_SESSION_GUARDED=")) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = TOVALO_SESSION_GUARD_DRIVER;
    std::string file = pid_file.string();
    char* argv[] = {program.data(), file.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

TEST(TestSessionGuard, AnExecutableKilledAsCtestKillsOneLeavesNoProcessItStarted) {
    TempDir dir;
    const auto pid_file = dir.path() / "child.pid";
    const pid_t driver = start_driver(pid_file);
    ASSERT_GT(driver, 0);
    ReapedChild reaped(driver);
    const auto child = read_pid_file(pid_file, kHangGuard);
    ASSERT_TRUE(child) << "the driver's child wrote no id";
    // Held while it is still the driver's child, so that the clean-up below
    // signals it and nothing that got its number later.
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, *child, 0));
    ASSERT_GE(held, 0);
    EXPECT_FALSE(process_ended(*child));

    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(driver, &status, 0), driver);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(process_ended(*child, kHangGuard)) << "the child outlived the killed executable";
    ::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
    ::close(held);
}

} // namespace
} // namespace tovalo::testing
