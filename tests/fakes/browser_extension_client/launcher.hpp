// Starts the scripted extension client (main.cpp beside this file) as a child
// process of the test, its stdout kept in a file, and never leaves it behind.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tovalo::testing {

class FakeExtensionClient {
public:
    // `with_input`: the child's standard input is a pipe that close_input()
    // ends; otherwise the test's own.
    FakeExtensionClient(const std::filesystem::path& program, std::vector<std::string> args,
                        std::filesystem::path output, bool with_input = false)
        : output_(std::move(output)) {
        int input[2] = {-1, -1};
        if (with_input && ::pipe2(input, O_CLOEXEC) != 0) return;
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (with_input) posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (with_input) {
            ::close(input[0]);
            input_ = input[1];
        }
    }
    ~FakeExtensionClient() {
        close_input();
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    FakeExtensionClient(const FakeExtensionClient&) = delete;
    FakeExtensionClient& operator=(const FakeExtensionClient&) = delete;

    bool started() const { return pid_ > 0; }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // Waits at most `limit` for the child to end; its exit code, or -1 when it still runs.
    int wait(std::chrono::milliseconds limit) {
        if (exit_code_) return *exit_code_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return *exit_code_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    std::string output() const {
        std::ifstream in(output_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Waits at most `limit` until the output holds `text`.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> exit_code_;
};

} // namespace tovalo::testing
