#include "platform/process/async_child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace tovalo::platform::process {

namespace {

constexpr Duration kReapBound = std::chrono::seconds(5);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

AppError from_asio(const boost::system::error_code& ec) {
    return AppError::io_error(ec.message());
}

} // namespace

AsyncChild::AsyncChild(Child child, asio::any_io_executor executor)
    : child_(std::move(child)), pidfd_watch_(executor) {}

AsyncChild::~AsyncChild() {
    // The watch holds a duplicate of the pidfd; the Child owns the original.
    boost::system::error_code ignored;
    pidfd_watch_.close(ignored);
}

Result<std::unique_ptr<AsyncChild>> AsyncChild::spawn(asio::any_io_executor executor, const Command& command) {
    Child child = TRY(Child::spawn(command));
    int watch_fd = fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
    if (watch_fd < 0) {
        int e = errno;
        child.signal_group(SIGKILL);
        child.signal(SIGKILL);
        return Err(AppError::from_errno(e));
    }
    auto self = std::unique_ptr<AsyncChild>(new AsyncChild(std::move(child), executor));
    boost::system::error_code ec;
    self->pidfd_watch_.assign(watch_fd, ec);
    if (ec) {
        ::close(watch_fd);
        return Err(from_asio(ec));
    }
    auto bind = [&](UniqueFd fd, std::optional<asio::posix::stream_descriptor>& slot) -> Result<void> {
        if (!fd) return {};
        slot.emplace(executor);
        int raw = fd.release();
        slot->assign(raw, ec);
        if (ec) {
            ::close(raw);
            slot.reset();
            return Err(from_asio(ec));
        }
        return {};
    };
    TRY(bind(self->child_.take_stdin(), self->stdin_));
    TRY(bind(self->child_.take_stdout(), self->stdout_));
    TRY(bind(self->child_.take_stderr(), self->stderr_));
    return self;
}

AsyncTask<Result<bool>> AsyncChild::exited_within(std::optional<Duration> bound) {
    if (child_.status()) co_return true;
    if (!bound) {
        auto [ec] = co_await pidfd_watch_.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
        if (ec) co_return Err(from_asio(ec));
        co_return true;
    }
    // The awaitable operators run both branches on the current executor and
    // cancel the loser from the winner's thread: on a multi-threaded executor
    // that races, so the two run on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, race_exit_and_timer(*bound), asio::use_awaitable);
}

AsyncTask<Result<bool>> AsyncChild::race_exit_and_timer(Duration bound) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto which = co_await (pidfd_watch_.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple) ||
                           timer.async_wait(use_tuple));
    if (which.index() == 0) {
        auto [ec] = std::get<0>(which);
        if (ec) co_return Err(from_asio(ec));
        co_return true;
    }
    co_return false;
}

AsyncTask<Result<ExitStatus>> AsyncChild::wait() {
    if (child_.status()) co_return *child_.status();
    auto ended = co_await exited_within(std::nullopt);
    if (!ended) co_return Err(ended.error());
    auto st = CO_TRY(child_.try_wait());
    // Readable pidfd means the child has ended, so the reap cannot come back empty.
    if (!st) st = CO_TRY(child_.wait_for(kReapBound));
    if (!st) co_return Err(AppError::io_error(fmt::format("{} could not be reaped", child_.program())));
    co_return *st;
}

AsyncTask<Result<std::optional<ExitStatus>>> AsyncChild::wait_for(Duration bound) {
    if (child_.status()) co_return child_.status();
    auto ended = co_await exited_within(bound);
    if (!ended) co_return Err(ended.error());
    if (!*ended) co_return std::optional<ExitStatus>{};
    co_return child_.try_wait();
}

AsyncTask<Result<ExitStatus>> AsyncChild::terminate(Duration grace) {
    if (child_.status()) co_return *child_.status();
    CO_TRY(child_.signal_group(SIGTERM));
    auto ended = co_await exited_within(grace);
    if (!ended) co_return Err(ended.error());
    // Still unreaped here, so the group id is ours to signal.
    CO_TRY(child_.signal_group(SIGKILL));
    auto reaped = co_await wait_for(kReapBound);
    if (!reaped) co_return Err(reaped.error());
    auto st = *reaped;
    if (!st)
        co_return Err(AppError::io_error(
            fmt::format("{} did not exit after SIGKILL within {}", child_.program(), describe_seconds(kReapBound))));
    co_return *st;
}

AsyncTask<Result<std::string>> read_to_end(asio::posix::stream_descriptor& stream) {
    std::string data;
    char buf[65536];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
        data.append(buf, n);
        if (ec == asio::error::eof) break;
        if (ec) co_return Err(from_asio(ec));
    }
    co_return data;
}

AsyncTask<Result<void>> write_all(asio::posix::stream_descriptor& stream, std::string data) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_tuple);
    (void)n;
    if (ec) co_return Err(from_asio(ec));
    co_return Result<void>{};
}

AsyncTask<Result<Output>> output(Command command, std::optional<std::string> input) {
    using namespace asio::experimental::awaitable_operators;
    command.stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
    if (input) command.stdin_mode(Stdio::Pipe);
    auto executor = co_await asio::this_coro::executor;
    auto child = CO_TRY(AsyncChild::spawn(executor, command));

    auto feed = [](std::optional<asio::posix::stream_descriptor> pipe,
                   std::optional<std::string> text) -> AsyncTask<Result<void>> {
        if (pipe && text) {
            // A child that does not read its input is not a failure of the run.
            (void)co_await write_all(*pipe, std::move(*text));
        }
        co_return Result<void>{};
    };
    auto [fed, out, err] = co_await (feed(std::move(child->stdin_pipe()), std::move(input)) &&
                                     read_to_end(*child->stdout_pipe()) && read_to_end(*child->stderr_pipe()));
    (void)fed;
    if (!out) co_return Err(out.error());
    if (!err) co_return Err(err.error());
    Output result;
    auto status = co_await child->wait();
    if (!status) co_return Err(status.error());
    result.status = *status;
    result.stdout_bytes = std::move(*out);
    result.stderr_bytes = std::move(*err);
    co_return result;
}

} // namespace tovalo::platform::process
