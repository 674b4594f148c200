/*
 * Starts a child process whose stdin and stdout are pipes and exchanges JSON with it, one object
 * per line. Commands go out through send(); answers are drained from a non-blocking pipe into a
 * buffer, split into parsed lines and handed out by next(), which the other waits build on.
 * Reading happens only inside such a wait, so nothing is collected between calls. The destructor
 * closes the child's input first, then reaps the child, then waits until the bus names it was
 * asked to take have no owner.
 */
#include "platform/shell/gtk/desktop_bus_fake.hpp"

#include "platform/shell/gtk/shell_harness.hpp"
#include "platform/shell/gtk/testing.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tovalo::testing::shell {

DesktopBusFake::DesktopBusFake(std::vector<std::string> args) {
    // The names are noted before anything can fail, since the destructor polls the bus for exactly
    // these.
    for (const auto& arg : args) {
        if (arg == "--watcher") names_.emplace_back("org.kde.StatusNotifierWatcher");
        if (arg == "--notifications") names_.emplace_back("org.freedesktop.Notifications");
        if (arg == "--portal-color-scheme") names_.emplace_back("org.freedesktop.portal.Desktop");
    }
    int to_child[2], from_child[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. Were it to hold the
    // write end of its own stdin, closing in_ would never give it end of file. The dup2 copies
    // made below as 0 and 1 don't carry the flag and survive the exec.
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> argv_storage{TOVALO_DESKTOP_BUS_FAKE};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_storage, which must not change until the spawn has returned.
    for (auto& arg : argv_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // With -1 the destructor has no child to wait for, and ready() finds no line and returns false
    // at its limit.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
}

DesktopBusFake::~DesktopBusFake() {
    if (in_ >= 0) ::close(in_); // the fake ends when its input closes
    if (pid_ > 0) {
        int status = 0;
        bool ended = false;
        // Up to 300 polls 10 ms apart, so about 3 seconds to end by itself before SIGKILL.
        for (int i = 0; i < 300 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (out_ >= 0) ::close(out_);
    // The bus notices the end of the child's connection in its own time.
    const auto deadline = std::chrono::steady_clock::now() + kShellTestWait;
    // One deadline covers all the names together. A failed query counts as still owned and is
    // tried again.
    for (const auto& name : names_) {
        while (std::chrono::steady_clock::now() < deadline) {
            auto owned = platform::shell::gtk::testing::session_bus_name_has_owner(name);
            if (owned && !*owned) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void DesktopBusFake::read_available() {
    if (out_ < 0) return;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        // Ends on an empty pipe (-1, as the descriptor doesn't block) as well as on end of file
        // (0).
        if (n <= 0) break;
        buffer_.append(chunk, std::size_t(n));
    }
    // An unfinished line stays in buffer_ for the next call: a whole line followed by half of
    // another yields one entry and keeps the half. Text that isn't JSON is dropped without an
    // exception.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        auto line = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (!line.is_discarded()) lines_.push_back(std::move(line));
    }
}

bool DesktopBusFake::ready(std::chrono::milliseconds limit) { return next("ready", nullptr, limit).has_value(); }

void DesktopBusFake::send(const nlohmann::json& command) {
    const std::string text = command.dump() + "\n";
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

std::optional<nlohmann::json> DesktopBusFake::next(std::string_view event,
                                                   const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds limit) {
    std::optional<nlohmann::json> found;
    ShellHarness::wait_for(
        [&] {
            read_available();
            // consumed_ runs parallel to lines_, which keeps taken lines too, so lines() still
            // shows them. Lines of other events stay unmarked for a later call.
            consumed_.resize(lines_.size(), false);
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (consumed_[i] || lines_[i].value("event", "") != event) continue;
                if (match && !match(lines_[i])) {
                    consumed_[i] = true;
                    continue;
                }
                consumed_[i] = true;
                found = lines_[i];
                return true;
            }
            return false;
        },
        limit);
    return found;
}

std::optional<nlohmann::json> DesktopBusFake::ask_until(const nlohmann::json& command, std::string_view event,
                                                        const std::function<bool(const nlohmann::json&)>& match,
                                                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        send(command);
        // Takes whatever answer comes, so one that fails `match` is used up and the command is
        // sent again. `match` must not be empty here, unlike in next().
        auto answer = next(event, nullptr, std::chrono::milliseconds(2000));
        if (answer && match(*answer)) return answer;
        ShellHarness::settle(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

} // namespace tovalo::testing::shell
