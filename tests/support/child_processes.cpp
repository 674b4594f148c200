#include "support/child_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::string shell_line_writing_id(std::string_view id, const std::filesystem::path& file) {
    const std::string partial = file.string() + ".partial";
    return std::string("echo ") + std::string(id) + " > \"" + partial + "\" && mv \"" + partial + "\" \"" +
           file.string() + "\"\n";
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

ReapedChild::~ReapedChild() {
    if (pid_ <= 0) return;
    siginfo_t info{};
    // Reaped already (the test waited for it), nothing is left to do.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    if (info.si_pid == 0) {
        if (group_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::vector<pid_t> descendant_ids_named(std::string_view name) {
    std::vector<pid_t> named;
    std::vector<std::string> pending{std::to_string(::getpid())};
    for (std::size_t seen = 0; !pending.empty() && seen < 4096; ++seen) {
        const std::string pid = pending.back();
        pending.pop_back();
        std::error_code ec;
        for (std::filesystem::directory_iterator task("/proc/" + pid + "/task", ec), end; !ec && task != end;
             task.increment(ec)) {
            std::ifstream in(task->path() / "children");
            for (std::string child; in >> child;) {
                std::ifstream comm("/proc/" + child + "/comm");
                std::string program;
                if (std::getline(comm, program) && program == name) named.push_back(std::stoi(child));
                pending.push_back(child);
            }
        }
    }
    return named;
}

std::size_t descendants_named(std::string_view name) { return descendant_ids_named(name).size(); }

namespace {

// The parent of a process, from /proc/<pid>/stat; nothing when gone.
std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (!(fields >> state >> parent)) return std::nullopt;
    return parent;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && task != end; task.increment(ec)) {
        std::ifstream in(task->path() / "children");
        for (pid_t child = 0; in >> child;) children.push_back(child);
    }
    return children;
}

// A process held by a pidfd: signalled and watched as the process it was
// opened for, whatever later takes its id.
struct HeldProcess {
    pid_t pid;
    int fd;
};

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_ended(int fd) {
    pollfd ended{fd, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
}

// Reaped, by this process or whoever is its parent now: a zombie still takes signals.
bool is_gone(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno == ESRCH; }

// Adds `pid` and everything below it while `pid` is held: a child listed
// under a held parent that still names it as parent after its pidfd is open
// is that child, since no id of a child is given again before it is reaped.
void hold_tree(const HeldProcess& root, std::vector<HeldProcess>& held) {
    held.push_back(root);
    for (const pid_t child : children_of(root.pid)) {
        const int fd = open_pidfd(child);
        if (fd < 0) continue;
        if (parent_of(child) != root.pid || has_ended(root.fd)) {
            ::close(fd);
            continue;
        }
        hold_tree({child, fd}, held);
    }
}

} // namespace

std::vector<pid_t> end_processes(
    const std::function<bool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)>&
        ours,
    std::chrono::milliseconds bound) {
    const auto is_ours = [&](pid_t pid) { return ours(arguments_of(pid), environment_of(pid)); };
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::vector<HeldProcess> held;
        std::error_code ec;
        for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
            const std::string name = entry->path().filename().string();
            pid_t pid = 0;
            if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
            if (!is_ours(pid)) continue;
            // Read again once it is held: then the pidfd names the process they belong to.
            const int fd = open_pidfd(pid);
            if (fd < 0) continue;
            if (!is_ours(pid)) {
                ::close(fd);
                continue;
            }
            hold_tree({pid, fd}, held);
        }
        if (held.empty()) return {};
        // One that keeps starting others is reported at the bound, not chased.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::vector<pid_t> left;
            for (const auto& process : held) {
                left.push_back(process.pid);
                ::close(process.fd);
            }
            return left;
        }
        for (const auto& process : held) ::syscall(SYS_pidfd_send_signal, process.fd, SIGKILL, nullptr, 0);
        const auto remaining = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        };
        std::vector<pid_t> left;
        for (const auto& process : held) {
            // A child of this process is this process's to reap: until it is,
            // its id is its own, so the id still names it. The others are
            // reaped by whoever is their parent now.
            if (poll_until(remaining(), [&] { return has_ended(process.fd); }) && parent_of(process.pid) == ::getpid())
                ::waitpid(process.pid, nullptr, 0);
            if (!poll_until(remaining(), [&] { return is_gone(process.fd); })) left.push_back(process.pid);
            ::close(process.fd);
        }
        if (!left.empty()) return left;
    }
}

namespace {

std::vector<std::string> nul_separated(pid_t pid, const char* file) {
    // Plain reads: a process that ends meanwhile fails them with ESRCH.
    std::string all;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
    }
    std::vector<std::string> parts;
    for (std::size_t start = 0; start < all.size();) {
        const auto end = std::min(all.find('\0', start), all.size());
        parts.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

std::vector<std::string> arguments_of(pid_t pid) { return nul_separated(pid, "cmdline"); }

std::vector<std::string> environment_of(pid_t pid) { return nul_separated(pid, "environ"); }

BlockingRunsOf::BlockingRunsOf(const std::vector<std::filesystem::path>& folders)
    : folders_(folders.begin(), folders.end()),
      hook_([this](const platform::process::Child& child) {
          const auto arguments = arguments_of(child.id());
          for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
              if (arguments[i] == "-C" && folders_.contains(arguments[i + 1])) {
                  std::lock_guard lock(mutex_);
                  ++count_;
                  return;
              }
      }) {}

std::size_t BlockingRunsOf::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

UnwrittenFifo::UnwrittenFifo(std::filesystem::path path) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
}

UnwrittenFifo::~UnwrittenFifo() {
    if (!made_) return;
    // Each open for writing lets the readers waiting then go; a reader that
    // came later waits for the next.
    for (int quiet = 0; quiet < 20;) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            quiet = 0;
        } else {
            ++quiet;
        }
        std::this_thread::sleep_for(kStep);
    }
}

HeldGitSettings::HeldGitSettings(const std::filesystem::path& repository)
    : config_(repository / ".git" / "config"), path_(repository / ".git" / "held.config") {
    std::ifstream in(config_, std::ios::binary);
    before_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fifo_.emplace(path_);
    std::ofstream(config_, std::ios::app) << "[include]\n\tpath = held.config\n";
}

void HeldGitSettings::release() {
    if (!fifo_) return;
    std::ofstream(config_, std::ios::binary | std::ios::trunc) << before_;
    fifo_.reset();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

pid_t spawn_writing_to(std::vector<std::string> args, const std::filesystem::path& out,
                       const std::filesystem::path& err, bool own_group) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_group) ::setpgid(0, 0);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Either side may get there first.
    if (pid > 0 && own_group) ::setpgid(pid, pid);
    return pid;
}

} // namespace tovalo::testing
