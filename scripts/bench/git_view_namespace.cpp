// What a Git view's snapshot of a 10,000-file repository costs with git run
// in its mount namespace and under Landlock alone (as where user namespaces
// are switched off):
//
//   tovalo_bench_git_view_namespace [--home] [runs] [rounds]
//
// Built on request, by the optimised build and by the sanitized one
// (cmake --build build/release --target tovalo_bench_git_view_namespace).
// Makes the repository once in a temporary folder (100 folders of 100 files,
// committed, 20 of them changed and 10 new ones untracked). With --home it
// makes a home folder there too, with the global Git settings a user keeps
// (make_home says which), links among them, and the repository in it, and
// runs with HOME there; run it as an ordinary user (as root, under
// `setpriv --reuid=65534 --regid=65534 --clear-groups` with TMPDIR a folder
// that user owns), as the program runs. Then it times the
// desktop view's snapshot (get_git_status_snapshot: the settings queries,
// the status, the two numstat diffs and the branch's read) and a phone's
// (its admission's run, then the same snapshot on the pinned repository).
// Each mode runs in a process of its own, `rounds` times in turn: the
// desktop view's first snapshot there (the process's first git runs: Git's
// installation asked and, with the namespace, the namespaces made), `runs`
// more, then the phone view's, once untimed and `runs` times timed.
// Landlock alone is made by a seccomp filter that refuses a new user
// namespace (EPERM) before the program first asks whether it may make one;
// the namespace's process runs under the same filter with nothing refused,
// so both pay the filter alike. Prints the median and the minimum of each,
// their ratios, and the machine's load before and after.
#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "platform/process/landlock.hpp"
#include "utils/git/view_command.hpp"

#include <fmt/format.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace async = tovalo::platform::async;
namespace process = tovalo::platform::process;
namespace git_ops = tovalo::commands::filesystem::git::git_ops;
namespace view = tovalo::utils::git;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kChanged = 20;
constexpr int kUntracked = 10;
// The files a home of --home's XDG settings file includes.
constexpr int kIncludedFiles = 30;

bool git(const fs::path& repository, std::vector<std::string> args) {
    process::Command command("git");
    command.arg("-C").arg(repository.native()).args(std::move(args)).stdin_mode(process::Stdio::Null);
    auto ran = process::run(command, std::chrono::seconds(120));
    if (ran && ran->status.success()) return true;
    std::fprintf(stderr, "git failed: %s\n", ran ? ran->stderr_bytes.c_str() : ran.error().detail().c_str());
    return false;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool make_repository(const fs::path& root) {
    for (int folder = 0; folder < kFolders; ++folder)
        for (int file = 0; file < kFilesPerFolder; ++file)
            write_file(root / fmt::format("folder-{}", folder) / fmt::format("file-{}.txt", file),
                       fmt::format("{} {}\n", folder, file));
    // No automatic maintenance left running while the snapshots are timed.
    if (!git(root, {"init", "-q"}) || !git(root, {"add", "-A"}) ||
        !git(root, {"-c", "gc.auto=0", "-c", "maintenance.auto=false", "-c", "user.name=Bench", "-c",
                    "user.email=bench@example.invalid", "commit", "-q", "-m", "files"}))
        return false;
    for (int i = 0; i < kChanged; ++i)
        write_file(root / fmt::format("folder-{}", i) / "file-0.txt", fmt::format("changed {}\n", i));
    for (int i = 0; i < kUntracked; ++i) write_file(root / "new" / fmt::format("new-{}.txt", i), "new\n");
    return true;
}

// A home folder as many users' is: ~/.gitconfig a link into a dotfiles
// folder, with their name and address, aliases, a credential helper, an
// ignore file named by core.excludesFile, an include.path and an
// includeIf.gitdir include (the repository lies in ~/work); ~/.config/git a
// link into the same folder, with its own settings file that includes
// kIncludedFiles files of a conf.d folder (as a dotfiles manager lays them
// out), its ignore and attributes files. Gives the repository's folder.
fs::path make_home(const fs::path& home) {
    const fs::path dotfiles = home / "dotfiles";
    write_file(dotfiles / "gitconfig", "[user]\n\tname = Jo Example\n\temail = jo@example.invalid\n"
                                       "[core]\n\texcludesFile = ~/.gitignore_global\n\tautocrlf = input\n"
                                       "[include]\n\tpath = ~/.gitconfig.local\n"
                                       "[includeIf \"gitdir:~/work/\"]\n\tpath = ~/dotfiles/gitconfig-work\n"
                                       "[alias]\n\tst = status -sb\n\tco = checkout\n\tlg = log --graph --oneline\n"
                                       "[credential]\n\thelper = cache --timeout=3600\n"
                                       "[pull]\n\trebase = true\n[init]\n\tdefaultBranch = main\n"
                                       "[diff]\n\talgorithm = histogram\n\tcolorMoved = default\n"
                                       "[merge]\n\tconflictstyle = diff3\n[push]\n\tdefault = current\n");
    write_file(dotfiles / "gitconfig-local", "[user]\n\tsigningkey = ABCDEF\n[color]\n\tui = auto\n");
    write_file(dotfiles / "gitconfig-work", "[user]\n\temail = jo@work.invalid\n");
    write_file(dotfiles / "gitignore_global", "*.swp\n.DS_Store\nnode_modules/\n");
    std::string xdg = "[color]\n\tdiff = auto\n[fetch]\n\tprune = true\n";
    for (int i = 0; i < kIncludedFiles; ++i) {
        write_file(dotfiles / "git" / "conf.d" / fmt::format("{}.inc", i), fmt::format("[alias]\n\ta{} = status\n", i));
        xdg += fmt::format("[include]\n\tpath = ~/.config/git/conf.d/{}.inc\n", i);
    }
    write_file(dotfiles / "git" / "config", xdg);
    write_file(dotfiles / "git" / "ignore", "*.log\n");
    write_file(dotfiles / "git" / "attributes", "*.png binary\n");
    fs::create_directories(home / ".config");
    fs::create_symlink("dotfiles/gitconfig", home / ".gitconfig");
    fs::create_symlink("dotfiles/gitconfig-local", home / ".gitconfig.local");
    fs::create_symlink("dotfiles/gitignore_global", home / ".gitignore_global");
    fs::create_symlink("../dotfiles/git", home / ".config" / "git");
    return home / "work" / "repository";
}

// Refuses unshare() of a user namespace with EPERM when `refuse`; with
// `refuse` false the same filter refuses nothing.
bool install_filter(bool refuse) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
    const std::uint32_t flag = refuse ? CLONE_NEWUSER : 0;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

async::Task<std::string> desktop_snapshot(std::string root) {
    auto snapshot = co_await git_ops::status::get_git_status_snapshot(std::move(root), std::nullopt);
    if (!snapshot) co_return snapshot.error();
    if (snapshot->changed_files_count != kChanged + kUntracked)
        co_return fmt::format("{} changed files, not {}", snapshot->changed_files_count, kChanged + kUntracked);
    co_return std::string();
}

async::Task<std::string> phone_snapshot(std::string root) {
    const fs::path project(root);
    auto admitted = co_await git_ops::admit_repository(project, view::ViewScope{project, {project}});
    if (!admitted) co_return admitted.error();
    if (!*admitted) co_return std::string("no repository");
    auto snapshot = co_await git_ops::status::get_git_status_snapshot(std::move(root), std::nullopt, **admitted);
    if (!snapshot) co_return snapshot.error();
    if (snapshot->changed_files_count != kChanged + kUntracked)
        co_return fmt::format("{} changed files, not {}", snapshot->changed_files_count, kChanged + kUntracked);
    co_return std::string();
}

struct Samples {
    std::vector<double> desktop_first;
    std::vector<double> desktop;
    std::vector<double> phone;
};

// In a process of its own: each view's first snapshot and `runs` more, in
// milliseconds, written to `out` as doubles (the desktop's, then the
// phone's).
[[noreturn]] void measure(const fs::path& root, bool landlock_alone, int runs, int out) {
    if (!install_filter(landlock_alone)) {
        std::perror("seccomp");
        ::_exit(1);
    }
    if (process::mount_namespace_offered() == landlock_alone) {
        std::fprintf(stderr, "the mount namespace is %s\n", landlock_alone ? "still offered" : "not offered here");
        ::_exit(1);
    }
    std::vector<double> times;
    {
        async::Runtime runtime;
        using Clock = std::chrono::steady_clock;
        for (auto* snapshot : {&desktop_snapshot, &phone_snapshot}) {
            for (int run = -1; run < runs; ++run) {
                const auto started = Clock::now();
                auto failed = async::block_on(runtime, snapshot(root.native()), std::chrono::seconds(120));
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                if (!failed || !failed->empty()) {
                    std::fprintf(stderr, "snapshot %s failed: %s\n",
                                 landlock_alone ? "under Landlock alone" : "with the namespace",
                                 failed ? failed->c_str() : "timed out");
                    ::_exit(1);
                }
                times.push_back(ms);
            }
        }
    }
    const auto bytes = static_cast<ssize_t>(times.size() * sizeof(double));
    ::_exit(::write(out, times.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1);
}

bool measure_in_child(const fs::path& root, bool landlock_alone, int runs, Samples& samples) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        measure(root, landlock_alone, runs, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::vector<double> times(static_cast<std::size_t>(2 * (runs + 1)));
    const auto want = static_cast<ssize_t>(times.size() * sizeof(double));
    ssize_t got = 0;
    while (pid > 0 && got < want) {
        const ssize_t n =
            ::read(pipe_fds[0], reinterpret_cast<char*>(times.data()) + got, static_cast<std::size_t>(want - got));
        if (n <= 0) break;
        got += n;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (pid <= 0 || got != want || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    const auto phone = times.begin() + runs + 1;
    samples.desktop_first.push_back(times.front());
    samples.desktop.insert(samples.desktop.end(), times.begin() + 1, phone);
    samples.phone.insert(samples.phone.end(), phone + 1, times.end());
    return true;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print(const std::string& what, const std::vector<double>& with_namespace,
           const std::vector<double>& landlock_alone) {
    const double ns_median = median(with_namespace);
    const double ll_median = median(landlock_alone);
    const double ns_min = std::ranges::min(with_namespace);
    const double ll_min = std::ranges::min(landlock_alone);
    std::printf("%s, %zu runs each:\n", what.c_str(), with_namespace.size());
    std::printf("  with the namespace: median %7.2f ms, minimum %7.2f ms\n", ns_median, ns_min);
    std::printf("  Landlock alone:     median %7.2f ms, minimum %7.2f ms\n", ll_median, ll_min);
    std::printf("  ratio:              median %7.2f,    minimum %7.2f\n", ns_median / ll_median, ns_min / ll_min);
}

// The machine is shared: its load says how much the figures can be trusted.
void print_load(const char* when) {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (file >> one >> five >> fifteen)
        std::printf("load %s: %s %s %s (%u cores)\n", when, one.c_str(), five.c_str(), fifteen.c_str(),
                    std::thread::hardware_concurrency());
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> numbers;
    bool with_home = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--home")
            with_home = true;
        else
            numbers.emplace_back(argv[i]);
    }
    const int runs = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0].c_str())) : 10;
    const int rounds = numbers.size() > 1 ? std::max(1, std::atoi(numbers[1].c_str())) : 3;
    if (process::landlock_abi() <= 0) {
        std::fprintf(stderr, "this kernel offers no Landlock: the Git views do not run\n");
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/tovalo-git-bench.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path temp = fs::canonical(pattern);
    fs::path root = temp;
    if (with_home) {
        root = make_home(temp / "home");
        // Read by the measuring processes, each started after this.
        ::setenv("HOME", (temp / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    const char* home = std::getenv("HOME");
    std::printf("user %u, HOME %s%s\n", ::geteuid(), home ? home : "(none)", with_home ? " (made by --home)" : "");
    print_load("before");
    int code = 1;
    if (make_repository(root)) {
        Samples with_namespace;
        Samples landlock_alone;
        bool measured = true;
        for (int round = 0; round < rounds && measured; ++round)
            measured = measure_in_child(root, false, runs, with_namespace) &&
                       measure_in_child(root, true, runs, landlock_alone);
        if (measured) {
            const int files = kFolders * kFilesPerFolder;
            print(fmt::format("Desktop view's snapshot of {} files", files), with_namespace.desktop,
                  landlock_alone.desktop);
            print(fmt::format("Phone view's snapshot of {} files", files), with_namespace.phone, landlock_alone.phone);
            print("Desktop view's first snapshot in a new process", with_namespace.desktop_first,
                  landlock_alone.desktop_first);
            code = 0;
        }
    }
    print_load("after");
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return code;
}
