// A started child process (blocking form) and the blocking "run to completion
// and capture the output, within a time limit" helper for blocking-pool code.
//
// Exit is observed through a pidfd, and only our own child is ever reaped
// (never waitpid(-1), no SIGCHLD handler), so other code's children are left
// alone. Every descriptor we create is close-on-exec, and the child closes
// every descriptor above 2 before exec, so children inherit nothing of ours
// but the one descriptor a command passes (Command::pass_descriptor).
#pragma once

#include "error/app_error.hpp"
#include "platform/process/command.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace tovalo::platform::process {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

class Child {
public:
    // Starts the command. Fails with AppError::IoError carrying the operating
    // system's text (for example "No such file or directory").
    static Result<Child> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child never waited for is reaped in the background when it ends;
    // with kill_on_drop it is killed first. Never blocks.
    ~Child();

    pid_t id() const { return pid_; }
    const std::string& program() const { return program_; }
    bool own_process_group() const { return own_group_; }
    // Readable when the child has ended (still unreaped until a wait).
    int pidfd() const { return pidfd_.get(); }

    // The parent's ends of the piped streams; empty when not piped or taken.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // The status once the child has been reaped.
    const std::optional<ExitStatus>& status() const { return status_; }

    // Reaps the child when it has ended; nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits at most `bound` for the end; nothing when it still runs.
    Result<std::optional<ExitStatus>> wait_for(Duration bound);
    // Waits without a bound, for callers that need exactly that.
    Result<ExitStatus> wait();

    // Sends a signal to the child. A child that has already ended is not an error.
    Result<void> signal(int sig);
    // Sends a signal to the child's process group when it leads one, else to
    // the child alone. Only while the child is unreaped, so the group id
    // cannot have been reused.
    Result<void> signal_group(int sig);
    // SIGTERM (to the group), then SIGKILL to whatever of the group is left
    // once the child ended or `grace` passed, then reaps (bounded by 5 s).
    Result<ExitStatus> terminate(Duration grace);

private:
    Child() = default;
    void abandon();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::string program_;
    bool own_group_ = false;
    bool kill_on_drop_ = false;
    std::optional<ExitStatus> status_;
};

// Waits for readability of `fd` at most `bound`; true when readable.
Result<bool> poll_readable(int fd, Duration bound);

// "2 seconds", "0.25 seconds": a bound as error texts name it.
std::string describe_seconds(Duration d);

// The limit of run() for the few callers whose children must run until they
// end, however long that takes.
inline constexpr Duration kNoTimeLimit = Duration::max();

// Runs the command to completion and captures standard output and standard
// error (read together, so a child that fills one pipe cannot stall the
// other), writing `input` to its standard input when given. The child leads a
// process group of its own; when `limit` passes first, the group is killed,
// the child reaped and the call fails with AppError::IoError "{program} timed
// out after {} seconds". Standard output and standard error are always piped;
// standard input is a pipe when input is given, else as the command says.
Result<Output> run(const Command& command, Duration limit,
                   std::optional<std::string> input = std::nullopt);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, every run() calls `hook` with its child
// right after starting it, before it looks at the child or its stop, on the
// thread of the run: a test can let the child do its work first.
class ScopedRunStartHookForTests {
public:
    explicit ScopedRunStartHookForTests(std::function<void(const Child&)> hook);
    ~ScopedRunStartHookForTests();
    ScopedRunStartHookForTests(const ScopedRunStartHookForTests&) = delete;
    ScopedRunStartHookForTests& operator=(const ScopedRunStartHookForTests&) = delete;
};
#endif

} // namespace tovalo::platform::process
