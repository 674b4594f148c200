// Real Git repositories in a temporary folder for the Git view tests, with an
// environment that keeps the user's own Git configuration out.
#pragma once

#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::testing {

// Runs `task` on the global runtime; a task that does not end in time fails.
template <class T>
T run_git_task(platform::async::Task<T> task) {
    auto r = platform::async::block_on(platform::async::Runtime::global(), std::move(task), std::chrono::seconds(60));
    if (!r) throw std::runtime_error("task did not finish: " + r.error().message());
    return std::move(*r);
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// HOME and TMPDIR in the test's folders, no system or user Git configuration,
// and a fixed author, for as long as the values live.
inline std::vector<std::unique_ptr<ScopedEnv>> isolated_git_environment(const std::filesystem::path& home,
                                                                        const std::filesystem::path& temp) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"HOME", home.string()},
             {"TMPDIR", temp.string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_AUTHOR_NAME", "Test"},
             {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
             {"GIT_COMMITTER_NAME", "Test"},
             {"GIT_COMMITTER_EMAIL", "test@example.invalid"}})
        env.emplace_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    return env;
}

// Runs git in `in`; the test fails when it does not succeed.
inline std::string run_git(const std::filesystem::path& in, std::vector<std::string> args) {
    platform::process::Command command("git");
    command.arg("-C").arg(in.string()).args(std::move(args));
    auto out = platform::process::run(command, std::chrono::seconds(60));
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().to_string());
    return out ? out->stdout_bytes : std::string();
}

class GitRepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::canonical(tmp_.path());
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "sys");
        std::filesystem::create_directories(root_ / "repo");
        repo_ = root_ / "repo";
        env_ = isolated_git_environment(root_ / "home", root_ / "sys");
        git({"init", "-q", "-b", "main"});
    }

    // Runs git in the repository; the test fails when it does not succeed.
    std::string git(std::vector<std::string> args, const std::optional<std::filesystem::path>& in = std::nullopt) {
        return run_git(in ? *in : repo_, std::move(args));
    }
    void write(std::string_view relative, std::string_view content) { write_file(repo_ / relative, content); }
    void commit_all(std::string_view message = "commit") {
        git({"add", "-A"});
        git({"commit", "-q", "-m", std::string(message)});
    }

    TempDir tmp_;
    std::filesystem::path root_;
    std::filesystem::path repo_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A folder on the search path with one executable "git" script.
inline std::filesystem::path fake_git(const std::filesystem::path& dir, std::string_view script) {
    std::filesystem::create_directories(dir);
    const auto path = dir / "git";
    write_file(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return dir;
}

} // namespace tovalo::testing
