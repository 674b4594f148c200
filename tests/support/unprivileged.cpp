/*
 * Runs a test case without root's rights by starting the test program again, filtered to the
 * calling test, and replaying the child's failures in the parent. Both processes reach
 * run_as_unprivileged_user: the parent finds no results descriptor in its environment and forks,
 * while the child finds one, runs the body and writes its results to that pipe. The parent reads
 * the pipe to its end, reaps the child, and then tells apart a case that failed, a child that
 * never started and one that died before reporting.
 */
#include "support/unprivileged.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovalo::testing {
namespace {

// Names the pipe's write end in the child; its presence marks the child.
constexpr std::string_view kUnprivilegedResultsFd = "TOVALO_UNPRIVILEGED_RESULTS_FD";
// Closes every report, even one without failures, so that an empty pipe is not taken for a passed
// case.
constexpr std::string_view kUnprivilegedEnd = "end\n";
// The user the cases run as when the tests run as root.
constexpr const char* kUnprivilegedUserName = "nobody";
constexpr uid_t kUnprivilegedFallbackId = 65534;

// The whole value must be a non-negative number: "7" gives 7, while "7x", "-1" and an empty value
// count as not being the child.
std::optional<int> unprivileged_results_fd() {
    const char* text = std::getenv(std::string(kUnprivilegedResultsFd).c_str());
    if (!text) return std::nullopt;
    int fd = -1;
    const std::string_view view(text);
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), fd);
    if (ec != std::errc() || end != view.data() + view.size() || fd < 0) return std::nullopt;
    return fd;
}

// A pipe may take only part of a large report, so the rest is offered again until nothing is left.
// On false, part of the data may already be written.
bool unprivileged_write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A read error ends the text just as end of file does; for a report, the missing end mark then
// shows that it was cut short.
std::string unprivileged_read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// One result: its type, line and the two texts' lengths on a line, then the
// texts themselves (which may hold new lines).
void append_unprivileged_result(std::string& out, int type, int line, std::string_view file, std::string_view message) {
    out += fmt::format("{} {} {} {}\n", type, line, file.size(), message.size());
    out += file;
    out += message;
}

struct UnprivilegedResult {
    ::testing::TestPartResult::Type type;
    int line;
    std::string file;
    std::string message;
};

// The child's results, and whether the child reached their end.
struct UnprivilegedReport {
    std::vector<UnprivilegedResult> results;
    bool complete = false;
};

// Stops at the first malformed or truncated record, keeping the results before it and leaving
// `complete` false.
UnprivilegedReport parse_unprivileged_report(std::string_view data) {
    UnprivilegedReport report;
    while (!data.empty()) {
        // The mark counts only when it is all that remains. Texts are skipped by length, so a
        // message containing "end" cannot finish the report early.
        if (data == kUnprivilegedEnd) {
            report.complete = true;
            break;
        }
        const auto eol = data.find('\n');
        if (eol == std::string_view::npos) break;
        int type = 0;
        int line = 0;
        std::size_t file_size = 0;
        std::size_t message_size = 0;
        // Copied into a string because sscanf needs a terminating null, which a view into the
        // report lacks.
        if (std::sscanf(std::string(data.substr(0, eol)).c_str(), "%d %d %zu %zu", &type, &line, &file_size,
                        &message_size) != 4) {
            break;
        }
        data.remove_prefix(eol + 1);
        if (data.size() < file_size + message_size) break;
        report.results.push_back({static_cast<::testing::TestPartResult::Type>(type), line,
                                  std::string(data.substr(0, file_size)),
                                  std::string(data.substr(file_size, message_size))});
        data.remove_prefix(file_size + message_size);
    }
    return report;
}

// In the child: runs the case and sends what it recorded.
void run_unprivileged_case_and_report(int fd, const std::function<void()>& body) {
    std::string out;
    // Running the body as root could let permission checks pass unnoticed, so the case is reported
    // as failed instead.
    if (::geteuid() == 0) {
        append_unprivileged_result(out, ::testing::TestPartResult::kFatalFailure, __LINE__, __FILE__,
                      "the unprivileged run of this case still has the superuser's rights");
    } else {
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            // Caught while the reporter is still in place, so that the exception is recorded as a
            // result and reaches the parent like any other failure.
            try {
                body();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the case ended by an exception: " << e.what();
            } catch (...) {
                ADD_FAILURE() << "the case ended by an exception of an unknown type";
            }
        }
        for (int i = 0; i < results.size(); ++i) {
            const auto& r = results.GetTestPartResult(i);
            // Successes are dropped; every other type, skips included, is sent on.
            if (r.type() == ::testing::TestPartResult::kSuccess) continue;
            append_unprivileged_result(out, r.type(), r.line_number(), r.file_name() ? r.file_name() : "", r.message());
        }
    }
    out += kUnprivilegedEnd;
    if (!unprivileged_write_all(fd, out)) {
        std::fprintf(stderr, "could not report the unprivileged run: %s\n", std::strerror(errno));
    }
    ::close(fd);
}

std::string describe_unprivileged_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    return fmt::format("wait status {}", status);
}

// Closes the descriptors it holds when the parent is done with them.
struct UnprivilegedFds {
    std::vector<int> fds;
    ~UnprivilegedFds() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    // Also forgets the descriptor in `fds`: its number may be reused after the close, and the
    // destructor would then close someone else's file.
    void close_one(int& fd) {
        if (fd >= 0) ::close(fd);
        for (int& held : fds) {
            if (held == fd) held = -1;
        }
        fd = -1;
    }
};

// In the test's own process: runs the calling test again as the unprivileged
// user and reports what it recorded.
void run_in_unprivileged_child() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) {
        ADD_FAILURE() << "run_as_unprivileged_user is called outside a test";
        return;
    }
    // Without the superuser's rights the child keeps the test's own user.
    const bool drop = ::geteuid() == 0;
    uid_t uid = drop ? kUnprivilegedFallbackId : ::geteuid();
    gid_t gid = drop ? kUnprivilegedFallbackId : ::getegid();
    // Without a password entry for the name, the fallback id serves as both user and group.
    if (const passwd* user = drop ? ::getpwnam(kUnprivilegedUserName) : nullptr) {
        uid = user->pw_uid;
        gid = user->pw_gid;
    }

    // Everything the child needs is made here: between fork and exec only
    // async-signal-safe calls are made.
    UnprivilegedFds held;
    // The program by descriptor: the dropped user need not reach its path.
    const int exe = held.add(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    // A failed ASSERT returns from this function only; `held` closes whatever was opened so far,
    // and the calling test goes on.
    ASSERT_GE(exe, 0) << "cannot open the test program: " << std::strerror(errno);
    std::error_code ec;
    const std::string exe_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // The child's own gtest output, shown when it fails outside the case.
    const int output = held.add(::memfd_create("unprivileged-output", MFD_CLOEXEC));
    // A memory file rather than a second pipe: the child can print any amount without blocking
    // while the parent reads only the results.
    ASSERT_GE(output, 0) << std::strerror(errno);
    int pipe_fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0) << std::strerror(errno);
    int read_end = held.add(pipe_fds[0]);
    int write_end = held.add(pipe_fds[1]);

    std::vector<std::string> args = {exe_path.empty() ? std::string("test") : exe_path,
                                     fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name()),
                                     "--gtest_brief=1", "--gtest_color=no"};
    // The child runs exactly this case: no sharding, repeating, shuffling or
    // output file of the parent's run reaches it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("GTEST_") || entry.starts_with(kUnprivilegedResultsFd)) continue;
        env.emplace_back(entry);
    }
    // The number stays valid in the child because fork copies the descriptor table and the write
    // end is kept open across exec.
    env.push_back(fmt::format("{}={}", kUnprivilegedResultsFd, write_end));
    // These arrays point into the strings of `args` and `env`, which must not change from here
    // until the exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
    if (pid == 0) {
        // The write end was opened close-on-exec, so the flag is cleared in the child alone; dup2
        // already leaves it off on standard output.
        if (::dup2(output, STDOUT_FILENO) < 0 || ::fcntl(write_end, F_SETFD, 0) != 0) ::_exit(126);
        // The user goes last: once the uid is dropped, the process may no longer change its
        // groups.
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
        ::fexecve(exe, argv.data(), envp.data());
        ::_exit(127);
    }
    // Must come before the read: while the parent holds a write end itself, the pipe never reports
    // end of file.
    held.close_one(write_end);
    // Read before waiting, since a child whose report exceeds the pipe's capacity blocks until
    // someone reads it, and waiting first would hang both.
    const std::string data = unprivileged_read_all(read_end);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::lseek(output, 0, SEEK_SET);
    // The child's standard output shares this file offset, which is why it is rewound first.
    const std::string child_output = unprivileged_read_all(output);

    const UnprivilegedReport report = parse_unprivileged_report(data);
    // Each result is raised again with its original type, file and line, so a failure points into
    // the case and not here.
    for (const auto& r : report.results) {
        const std::string message = "[as user " + std::to_string(uid) + "] " + r.message;
        ::testing::internal::AssertHelper(r.type, r.file.empty() ? nullptr : r.file.c_str(), r.line, message.c_str()) =
            ::testing::Message();
    }
    // The codes the child uses before or at exec are tested first, since such a child leaves no
    // report and would otherwise be described only as having ended early.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
        ADD_FAILURE() << "could not pass the pipe and the output to the unprivileged run";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
        ADD_FAILURE() << "could not drop to the user " << kUnprivilegedUserName << " (" << uid << ")";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        ADD_FAILURE() << "could not start the test program as the user " << kUnprivilegedUserName;
    } else if (!report.complete) {
        ADD_FAILURE() << "the unprivileged run ended (" << describe_unprivileged_status(status)
                      << ") before it reported the case; its output:\n"
                      << child_output;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Failures in the body are intercepted and do not fail the child's own run, so a bad
        // status after a complete report comes from outside the body, such as the fixture's
        // teardown.
        ADD_FAILURE() << "the unprivileged run failed (" << describe_unprivileged_status(status) << "); its output:\n"
                      << child_output;
    }
}

} // namespace

bool in_unprivileged_child() { return unprivileged_results_fd().has_value(); }

// The body never runs in the parent, but the test's code around this call runs in both processes.
// Changes the body makes to captured variables stay in the child.
void run_as_unprivileged_user(const std::function<void()>& body) {
    if (const auto fd = unprivileged_results_fd()) {
        run_unprivileged_case_and_report(*fd, body);
        return;
    }
    run_in_unprivileged_child();
}

} // namespace tovalo::testing
