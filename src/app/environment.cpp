/*
 * Asks the user's login shell for its PATH and loads a .env file into the process environment.
 * read_login_shell_path spawns the shell, collects its output through a pipe until end of file or
 * the deadline, and cuts the PATH out from between two markers; adopt_login_shell_path hands that
 * read to the process code as a callback. load_dotenv walks up to the nearest .env and takes its
 * lines apart with trim, valid_key and unquote. Failures come back as an empty optional, without a
 * reason.
 */
#include "app/environment.hpp"
#include "platform/process/search_path.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovalo::app {

bool is_webview_helper_process(std::span<const char* const> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] && std::string_view(args[i]).starts_with("--type=")) return true;
    }
    return false;
}

namespace {

// Only absolute paths are accepted, because posix_spawn does not search PATH: a SHELL of "bash" is
// passed over for the passwd entry.
std::string login_shell() {
    if (const char* shell = std::getenv("SHELL"); shell && shell[0] == '/') return shell;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/') return pw->pw_shell;
    return "/bin/sh";
}

constexpr std::string_view kMarker = "__TOVALO_LOGIN_PATH__";

} // namespace

std::optional<std::string> read_login_shell_path(std::chrono::milliseconds limit) {
    const std::string shell = login_shell();
    // Markers keep greetings that login scripts print out of the value.
    const std::string script = "printf '" + std::string(kMarker) + "%s" + std::string(kMarker) + "' \"$PATH\"";

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // Spawned, not forked: a fork would mark every page of the program
    // copy-on-write while the window is being built on the main thread, each
    // of them then costing a fault at its next write. Not process::run: its
    // children take the search path that this very read is providing, and
    // would wait for it.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A profile script that reads its input gets end of file at once instead of waiting for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The copy made by dup2 loses the close-on-exec flag, so the shell keeps its standard output
    // while both pipe ends themselves close at exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Own process group, so that a timed-out shell is killed with its children.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {shell.c_str(), "-l", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    ::close(fds[1]);

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    // The parent's write end is closed by now; if it were open, read would never report end of
    // file after the shell exits.
    for (;;) {
        // Recomputed on each pass, so output that trickles in can't extend the limit: with 3000 ms
        // allowed and 1200 ms used, poll waits at most 1800 ms. Less than one millisecond rounds
        // down to zero and counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            if (ready < 0) break;
            continue;
        }
        char buf[4096];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
        if (output.size() > (1u << 20)) break; // a PATH is never this long
    }
    ::close(fds[0]);
    // The negative number addresses the process group, whose id equals the shell's pid because of
    // the setpgroup attribute above.
    if (timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    // The shell has to be reaped on the timeout path too, or it would stay behind as a zombie. A
    // wait interrupted by a signal is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

    // With "Hi" and a newline printed first, the marker is found at 3 and the value begins at 24,
    // as the marker has 21 characters.
    const auto first = output.find(kMarker);
    if (first == std::string::npos) return std::nullopt;
    const auto begin = first + kMarker.size();
    const auto end = output.find(kMarker, begin);
    if (end == std::string::npos) return std::nullopt;
    std::string path = output.substr(begin, end - begin);
    if (path.empty() || path.find('\n') != std::string::npos) return std::nullopt;
    return path;
}

void adopt_login_shell_path() {
    platform::process::provide_search_path([] { return read_login_shell_path(); });
}

namespace {

std::string_view trim(std::string_view s) {
    // The carriage return is included so that files with Windows line ends read the same.
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool valid_key(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (char c : key) {
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            char c = value[i];
            // A backslash takes the next character literally, except that \n becomes a line break.
            // The bound keeps the closing quote out of reach, so a backslash directly before it
            // stays a backslash.
            if (c == '\\' && i + 2 < value.size()) {
                char n = value[++i];
                out.push_back(n == 'n' ? '\n' : n);
            } else {
                out.push_back(c);
            }
        }
        return out;
    }
    // Unquoted: a " #" starts a comment.
    if (auto hash = value.find(" #"); hash != std::string_view::npos) value = trim(value.substr(0, hash));
    return std::string(value);
}

} // namespace

std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(start, ec);
    if (ec) return std::nullopt;
    std::optional<std::filesystem::path> found;
    for (;;) {
        auto candidate = dir / ".env";
        // An error while looking, such as a folder that can't be searched, counts as not found and
        // the walk goes on upwards.
        if (std::filesystem::is_regular_file(candidate, ec)) {
            found = candidate;
            break;
        }
        // The root is its own parent, which ends the walk.
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    if (!found) return std::nullopt;
    std::ifstream in(*found);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        if (l.starts_with("export ")) l = trim(l.substr(7));
        // Splits at the first equals sign, so A=b=c gives the key A and the value b=c.
        const auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(trim(l.substr(0, eq)));
        if (!valid_key(key)) continue;
        // When a key occurs twice in the file, the first one wins, since the second finds the
        // variable already set.
        const std::string value = unquote(trim(l.substr(eq + 1)));
        ::setenv(key.c_str(), value.c_str(), 0); // 0: a variable already set keeps its value
    }
    return found;
}

} // namespace tovalo::app
