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

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::process {

namespace asio = boost::asio;

template <class T = void>
using AsyncTask = asio::awaitable<T>;

class AsyncChild {
public:
    // Starts the command; its pipes are bound to `executor`.
    static Result<std::unique_ptr<AsyncChild>> spawn(asio::any_io_executor executor, const Command& command);

    ~AsyncChild();
    AsyncChild(const AsyncChild&) = delete;
    AsyncChild& operator=(const AsyncChild&) = delete;

    pid_t id() const { return child_.id(); }
    const std::string& program() const { return child_.program(); }

    // The parent's ends of the piped streams (empty when not piped). Callers
    // may move them out to hand them to reader or writer tasks.
    std::optional<asio::posix::stream_descriptor>& stdin_pipe() { return stdin_; }
    std::optional<asio::posix::stream_descriptor>& stdout_pipe() { return stdout_; }
    std::optional<asio::posix::stream_descriptor>& stderr_pipe() { return stderr_; }

    // Waits for the end and reaps. Unbounded by itself; see wait_for.
    AsyncTask<Result<ExitStatus>> wait();
    // Waits at most `bound`; nothing when the child still runs.
    AsyncTask<Result<std::optional<ExitStatus>>> wait_for(Duration bound);
    // SIGTERM to the group, SIGKILL to what is left once the child ended or
    // `grace` passed, then reaps (bounded by 5 s).
    AsyncTask<Result<ExitStatus>> terminate(Duration grace);

    Result<std::optional<ExitStatus>> try_wait() { return child_.try_wait(); }
    Result<void> signal(int sig) { return child_.signal(sig); }
    Result<void> signal_group(int sig) { return child_.signal_group(sig); }
    const std::optional<ExitStatus>& status() const { return child_.status(); }

private:
    AsyncChild(Child child, asio::any_io_executor executor);
    // Waits until the pidfd is readable (the child ended, not yet reaped).
    AsyncTask<Result<bool>> exited_within(std::optional<Duration> bound);
    AsyncTask<Result<bool>> race_exit_and_timer(Duration bound);

    Child child_;
    asio::posix::stream_descriptor pidfd_watch_;
    std::optional<asio::posix::stream_descriptor> stdin_;
    std::optional<asio::posix::stream_descriptor> stdout_;
    std::optional<asio::posix::stream_descriptor> stderr_;
};

// Reads a stream to its end.
AsyncTask<Result<std::string>> read_to_end(asio::posix::stream_descriptor& stream);
// Writes all of `data`. A reader that is gone gives an error (EPIPE), never a signal.
AsyncTask<Result<void>> write_all(asio::posix::stream_descriptor& stream, std::string data);

// Runs the command to completion on the awaiting coroutine's executor:
// standard output and standard error are piped and read together (a full
// stderr cannot stall stdout), `input` is written to standard input when
// given. No time limit of its own: wrap it in a timeout where one is wanted.
AsyncTask<Result<Output>> output(Command command, std::optional<std::string> input = std::nullopt);

} // namespace tovalo::platform::process
