#include "support/child_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tovalo::testing {

namespace {

constexpr auto kStep = std::chrono::milliseconds(10);

std::optional<pid_t> parse_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // A file still being written has no newline yet, or nothing at all.
    if (s.empty() || s.back() != '\n') return std::nullopt;
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z'...); nothing when gone.
std::optional<char> state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The name in parentheses may itself hold ") ": the state follows the last one.
    auto close = stat.rfind(") ");
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

template <class Done>
bool poll_until(std::chrono::milliseconds bound, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(std::chrono::duration_cast<std::chrono::microseconds>(kStep).count());
    }
}

} // namespace

std::optional<pid_t> read_pid_file(const std::filesystem::path& file, std::chrono::milliseconds bound) {
    std::optional<pid_t> pid;
    poll_until(bound, [&] { return (pid = parse_pid(file)).has_value(); });
    return pid;
}

bool process_gone(pid_t pid, std::chrono::milliseconds bound) {
    return poll_until(bound, [pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

bool process_ended(pid_t pid, std::chrono::milliseconds bound) {
    return poll_until(bound, [pid] {
        auto state = state_of(pid);
        return !state || *state == 'Z' || *state == 'X';
    });
}

} // namespace tovalo::testing
