#include "utils/git/stalls.hpp"

#include "platform/async/clock.hpp"
#include "utils/git/confinement.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tovalo::utils::git {

namespace fs = std::filesystem;

namespace {

// Bounds the fingerprint's reads: a Git folder holds a score of entries, and
// one with thousands (loose refs of a tool's own) is told by the first ones
// and by its own stat data, which every entry made or removed changes.
constexpr std::size_t kEntriesPerFolder = 256;
// A gitfile or a commondir file is one line.
constexpr std::size_t kPointerFileBytes = 4096;

// The stat data as text, and the latest change any entry had.
struct Fingerprint {
    std::string text;
    timespec latest_change{};
};

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

void add_stat(Fingerprint& print, const fs::path& path) {
    std::string& out = print.text;
    // Both the entry and, for a link, what it leads to: a settings file that
    // is a link into a dotfiles folder changes where the link points.
    struct stat own {};
    struct stat target {};
    const bool has_own = ::lstat(path.c_str(), &own) == 0;
    const bool has_target = S_ISLNK(own.st_mode) && ::stat(path.c_str(), &target) == 0;
    out += path.native();
    if (!has_own) {
        out += " absent\n";
        return;
    }
    for (const struct stat* st : {&own, has_target ? &target : nullptr}) {
        if (!st) continue;
        if (later(st->st_ctim, print.latest_change)) print.latest_change = st->st_ctim;
        out += fmt::format(" {}:{}:{:o}:{}:{}.{}:{}.{}", st->st_dev, st->st_ino, st->st_mode, st->st_size,
                           st->st_mtim.tv_sec, st->st_mtim.tv_nsec, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
    }
    out += '\n';
}

// The folder's own stat data and its first entries'.
void add_folder(Fingerprint& out, const fs::path& folder) {
    add_stat(out, folder);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (++entries > kEntriesPerFolder) break;
        add_stat(out, folder / std::string(name));
    }
    ::closedir(dir);
}

// The first line of a small file, none when it cannot be read.
std::optional<std::string> first_line(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(kPointerFileBytes);
        const ssize_t got = ::read(fd, text.data(), text.size());
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    ::close(fd);
    if (const auto end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
    if (text.empty()) return std::nullopt;
    return text;
}

fs::path relative_to(const fs::path& base, const std::string& named) {
    const fs::path path(named);
    return path.is_absolute() ? path : base / path;
}

// The Git folder of the work tree or Git folder at `repository`: its ".git"
// folder, the one its gitfile names, or itself.
fs::path git_folder_of(const fs::path& repository) {
    const fs::path dot_git = repository / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0) return repository;
    if (S_ISDIR(st.st_mode)) return dot_git;
    if (auto line = first_line(dot_git); line && line->starts_with("gitdir: "))
        return relative_to(repository, line->substr(8));
    return dot_git;
}

struct Stall {
    std::string text;
    std::string fingerprint;
    // How long the record answers every job before one may run, counted
    // from when it was made.
    std::chrono::steady_clock::duration wait;
    std::chrono::steady_clock::time_point until;
    // The job let through now, or 0.
    std::uint64_t probe = 0;
};

std::mutex& stalls_mutex() {
    static auto* const mutex = new std::mutex();
    return *mutex;
}

// Never destroyed: a job of the global runtime may still ask at exit.
std::map<std::string, Stall>& stalls() {
    static auto* const all = new std::map<std::string, Stall>();
    return *all;
}

std::uint64_t last_probe = 0;

#ifdef TOVALO_TEST_SEAMS
std::shared_ptr<platform::async::Clock>& test_clock() {
    static auto* const clock = new std::shared_ptr<platform::async::Clock>();
    return *clock;
}
#endif

// Under stalls_mutex().
std::chrono::steady_clock::time_point wait_clock_now() {
#ifdef TOVALO_TEST_SEAMS
    if (const auto& clock = test_clock()) return clock->monotonic_now();
#endif
    return std::chrono::steady_clock::now();
}

Fingerprint fingerprint_of(const fs::path& repository) {
    Fingerprint out;
    const fs::path git_dir = git_folder_of(repository);
    add_stat(out, repository / ".git");
    add_folder(out, git_dir);
    add_folder(out, git_dir / "info");
    // A linked worktree's settings and excludes are its common folder's.
    if (auto common = first_line(git_dir / "commondir")) {
        const fs::path common_dir = relative_to(git_dir, *common);
        add_folder(out, common_dir);
        add_folder(out, common_dir / "info");
    }
    add_stat(out, repository / ".gitignore");
    add_stat(out, repository / ".gitattributes");
    // The user's global settings, which the views' git reads too.
    for (const auto& file : global_settings_files()) add_stat(out, file);
    return out;
}

} // namespace

bool stall_recorded(const std::string& repository) {
    std::lock_guard lock(stalls_mutex());
    return stalls().contains(repository);
}

void record_stall(const std::string& repository, std::string text, const timespec& run_started) {
    auto fingerprint = fingerprint_of(repository);
    // Changed while the run stalled (the user mending what held it): the
    // next run is to tell.
    if (later(fingerprint.latest_change, run_started)) return;
    std::lock_guard lock(stalls_mutex());
    auto wait = kFirstStallWait;
    if (const auto found = stalls().find(repository); found != stalls().end())
        wait = found->second.probe ? std::min(2 * found->second.wait, kLongestStallWait) : found->second.wait;
    stalls().insert_or_assign(repository,
                              Stall{std::move(text), std::move(fingerprint.text), wait, wait_clock_now() + wait});
}

timespec stall_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool stall_stands(const std::string& repository) {
    {
        std::lock_guard lock(stalls_mutex());
        if (!stalls().contains(repository)) return false;
    }
    // Blocking: it reads the Git folder (a few hundred entries at most).
    const auto fingerprint = fingerprint_of(repository).text;
    std::lock_guard lock(stalls_mutex());
    const auto found = stalls().find(repository);
    if (found == stalls().end()) return false;
    if (found->second.fingerprint != fingerprint) {
        stalls().erase(found);
        return false;
    }
    return true;
}

StallCheck take_stall_turn(const std::string& repository) {
    std::lock_guard lock(stalls_mutex());
    const auto found = stalls().find(repository);
    if (found == stalls().end()) return {};
    Stall& stall = found->second;
    if (stall.probe || wait_clock_now() < stall.until) return StallCheck{stall.text, 0};
    stall.probe = ++last_probe;
    return StallCheck{std::nullopt, stall.probe};
}

void end_stall_probe(const std::string& repository, std::uint64_t probe, bool ran) {
    std::lock_guard lock(stalls_mutex());
    const auto found = stalls().find(repository);
    if (found == stalls().end() || found->second.probe != probe) return;
    if (ran) stalls().erase(found);
    else found->second.probe = 0;
}

#ifdef TOVALO_TEST_SEAMS
ScopedStallClockForTests::ScopedStallClockForTests(std::shared_ptr<platform::async::Clock> clock) {
    std::lock_guard lock(stalls_mutex());
    previous_ = std::exchange(test_clock(), std::move(clock));
}

ScopedStallClockForTests::~ScopedStallClockForTests() {
    std::lock_guard lock(stalls_mutex());
    test_clock() = std::move(previous_);
}
#endif

} // namespace tovalo::utils::git
