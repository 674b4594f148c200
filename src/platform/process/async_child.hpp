// A child process on the asynchronous runtime: its pipes are Asio stream
// descriptors, its exit is awaited on its pidfd. Waits take the executor of
// the awaiting coroutine, so the child lives on whatever runtime runs it.
#pragma once

#include "error/app_error.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::process {

namespace asio = boost::asio;

template <class T = void>
using AsyncTask = asio::awaitable<T>;

class AsyncChild {
public:
    // What becomes of the rest of the child's own process group
    // (Command::process_group) when the child ends. Killed: a descendant that
    // would outlive it (holding a pipe of ours open, say) is killed before the
    // reap, while the group id is still the child's.
    enum class GroupAtEnd { Left, Killed };

    // Starts the command; its pipes are bound to `executor`, on which one
    // reaper waits for the child's end, reaps it and publishes its status.
    static Result<std::unique_ptr<AsyncChild>> spawn(asio::any_io_executor executor, const Command& command,
                                                     GroupAtEnd group_at_end = GroupAtEnd::Left);

    // Stops the reaper; a child still running is left as Child's destructor
    // says (killed with kill_on_drop, else reaped in the background).
    ~AsyncChild();
    AsyncChild(const AsyncChild&) = delete;
    AsyncChild& operator=(const AsyncChild&) = delete;

    pid_t id() const { return id_; }
    const std::string& program() const { return program_; }

    // The parent's ends of the piped streams (empty when not piped). Callers
    // may move them out to hand them to reader or writer tasks.
    std::optional<asio::posix::stream_descriptor>& stdin_pipe() { return stdin_; }
    std::optional<asio::posix::stream_descriptor>& stdout_pipe() { return stdout_; }
    std::optional<asio::posix::stream_descriptor>& stderr_pipe() { return stderr_; }

    // Any number of tasks may wait, wait with a bound and terminate at once:
    // the child is reaped once and every waiter gets that one status. A
    // cancelled wait ends with Asio's operation_aborted (thrown, as every
    // cancelled await does), never as an error value.

    // Waits for the end. Unbounded by itself; see wait_for.
    AsyncTask<Result<ExitStatus>> wait();
    // Waits at most `bound`; nothing when the child still runs.
    AsyncTask<Result<std::optional<ExitStatus>>> wait_for(Duration bound);
    // SIGTERM to the group, SIGKILL to what is left of it once the child ended
    // or `grace` passed, then waits for the reap (bounded by 5 s).
    AsyncTask<Result<ExitStatus>> terminate(Duration grace);

    // The status when the child has ended (reaping it if the reaper has not yet).
    Result<std::optional<ExitStatus>> try_wait();
    // Signals reach the child (or its group) only while it is unreaped.
    Result<void> signal(int sig);
    Result<void> signal_group(int sig);
    std::optional<ExitStatus> status() const;

    // What the handle, its reaper and its waiters share; defined in the implementation.
    struct State;

    // A signal to the child that works from any thread while the handle is
    // busy elsewhere (a blocked write, a full queue); through the pidfd, so it
    // never reaches a reused process id. Does nothing once the child is reaped
    // or the handle is gone.
    class Signaller {
    public:
        Signaller() = default;
        Result<void> signal(int sig) const;

    private:
        friend class AsyncChild;
        explicit Signaller(std::weak_ptr<AsyncChild::State> state) : state_(std::move(state)) {}
        std::weak_ptr<State> state_;
    };
    Signaller signaller() const { return Signaller(state_); }

private:
    AsyncChild(std::shared_ptr<State> state, pid_t id, std::string program);

    std::shared_ptr<State> state_;
    pid_t id_;
    std::string program_;
    std::optional<asio::posix::stream_descriptor> stdin_;
    std::optional<asio::posix::stream_descriptor> stdout_;
    std::optional<asio::posix::stream_descriptor> stderr_;
};

#ifdef TOVALO_TEST_SEAMS
// While it lives, runs `hook` on the strand of every bounded wait (wait_for,
// terminate) and every run of output() just before it ends, with its result
// at hand: a test can then cancel the waiting caller from another thread at
// exactly that moment.
class ScopedStrandRunEndHookForTests {
public:
    explicit ScopedStrandRunEndHookForTests(std::function<void()> hook);
    ~ScopedStrandRunEndHookForTests();
    ScopedStrandRunEndHookForTests(const ScopedStrandRunEndHookForTests&) = delete;
    ScopedStrandRunEndHookForTests& operator=(const ScopedStrandRunEndHookForTests&) = delete;
};
#endif

// Reads a stream to its end. Cancellation is thrown (operation_aborted).
AsyncTask<Result<std::string>> read_to_end(asio::posix::stream_descriptor& stream);
// Writes all of `data`. A reader that is gone gives an error (EPIPE), never a
// signal. Cancellation is thrown (operation_aborted).
AsyncTask<Result<void>> write_all(asio::posix::stream_descriptor& stream, std::string data);

// Runs the command to completion on the awaiting coroutine's executor:
// standard output and standard error are piped and read together (a full
// stderr cannot stall stdout), `input` is written to standard input when
// given. No time limit of its own: wrap it in a timeout where one is wanted.
// The child leads a process group of its own; when the caller stops waiting
// (the timeout passes, the task is cancelled) the group is killed and the
// child reaped before the cancellation goes on up.
AsyncTask<Result<Output>> output(Command command, std::optional<std::string> input = std::nullopt);

} // namespace tovalo::platform::process
