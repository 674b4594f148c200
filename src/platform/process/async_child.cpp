#include "platform/process/async_child.hpp"

#include "platform/async/detail/waiters.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/strand_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

namespace tovalo::platform::process {

namespace {

constexpr Duration kReapBound = std::chrono::seconds(5);
constexpr Duration kEndRecheckInterval = std::chrono::milliseconds(10);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

AppError from_asio(const boost::system::error_code& ec) { return AppError::io_error(ec.message()); }

// A cancelled read or write is the caller's cancellation, which must reach
// whatever bounds the call (a timeout reports Elapsed only for a task that
// ended by its cancellation), so it is thrown rather than returned as a value.
void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

AsyncTask<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

} // namespace

// Shared by the handle, the reaper and every waiter, so that none of them
// outlives what it touches.
struct AsyncChild::State {
    State(Child c, asio::any_io_executor executor)
        : child(std::move(c)), strand(asio::make_strand(std::move(executor))), watch(strand) {}

    using Waiter = async::detail::Waiter<Result<ExitStatus>, std::monostate>;

    std::mutex mutex;
    // Reaped and signalled only under `mutex`, so a signal never reaches a
    // process id that a reap has already freed.
    Child child;
    // Once a termination has begun (or from the start, with
    // GroupAtEnd::Killed), what is left of the group when the child ends is
    // killed before the reap (the group id is ours while unreaped).
    bool kill_group_at_end = false;
    // The one published end: a status, or why the child could not be reaped.
    std::optional<Result<ExitStatus>> outcome;
    async::detail::WaitQueue<Waiter> waiting;

    asio::strand<asio::any_io_executor> strand;
    // A duplicate of the pidfd, readable once the child has ended; used on `strand` only.
    asio::posix::stream_descriptor watch;

    // Under `lock`: publishes `result` and wakes every waiter (lock released).
    void publish(std::unique_lock<std::mutex>& lock, Result<ExitStatus> result) {
        outcome = std::move(result);
        auto woken = waiting.take_all();
        const auto published = *outcome;
        lock.unlock();
        for (auto& w : woken) w->complete({}, published);
    }

    // Under `lock`: reaps the child when it has ended and publishes that; true
    // when an outcome exists afterwards. Unlocks only when it publishes.
    Result<bool> reap_if_ended(std::unique_lock<std::mutex>& lock) {
        if (outcome) return true;
        if (!TRY(poll_readable(child.pidfd(), Duration::zero()))) return false;
        if (kill_group_at_end) (void)child.signal_group(SIGKILL);
        auto st = child.try_wait();
        // A readable pidfd means the child has ended; its reap is imminent.
        if (st && !*st) st = child.wait_for(kReapBound);
        if (!st) {
            publish(lock, Err(st.error()));
        } else if (!*st) {
            publish(lock, Err(AppError::io_error(fmt::format("{} could not be reaped", child.program()))));
        } else {
            publish(lock, **st);
        }
        return true;
    }
};

namespace {

// The child's one reaper: waits for its end on the pidfd, then reaps and
// publishes. Ends early when the handle closes the watch.
AsyncTask<void> reap_at_end(std::shared_ptr<AsyncChild::State> state) {
    auto [woken] = co_await state->watch.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
    boost::system::error_code ec = woken;
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            if (state->outcome) co_return;
            if (ec) {
                state->publish(lock, Err(ec == asio::error::operation_aborted
                                             ? AppError::io_error(fmt::format("{} is no longer watched", state->child.program()))
                                             : from_asio(ec)));
                co_return;
            }
            auto reaped = state->reap_if_ended(lock);
            if (!reaped) {
                state->publish(lock, Err(reaped.error()));
                co_return;
            }
            if (*reaped) co_return;
        }
        // Under load the watch has been seen to wake while the pidfd itself
        // shows no end yet. That wake-up is spent, and a wait armed now might
        // never see the end, so the end is looked for on a short timer until
        // it comes or the handle closes the watch.
        asio::steady_timer recheck(state->strand, kEndRecheckInterval);
        (void)co_await recheck.async_wait(use_tuple);
        if (!state->watch.is_open()) ec = asio::error::operation_aborted;
    }
}

AsyncTask<Result<ExitStatus>> await_outcome(std::shared_ptr<AsyncChild::State> state) {
    using State = AsyncChild::State;
    co_return co_await async::detail::park<Result<ExitStatus>, std::monostate>(
        std::move(state), &State::waiting, std::monostate{},
        [](State& s, std::monostate&) { return s.outcome; });
}

// The end or the timer, whichever comes first; run on one strand, since the
// operators cancel the loser from the winner's thread.
AsyncTask<Result<std::optional<ExitStatus>>> outcome_within(std::shared_ptr<AsyncChild::State> state,
                                                            Duration bound) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto which = co_await (await_outcome(std::move(state)) || timer.async_wait(use_tuple));
    if (which.index() == 1) co_return std::optional<ExitStatus>{};
    auto& ended = std::get<0>(which);
    if (!ended) co_return Err(ended.error());
    co_return std::optional<ExitStatus>{*ended};
}

#ifdef TOVALO_TEST_SEAMS
std::mutex g_strand_run_end_mutex;
std::function<void()> g_strand_run_end_hook;

void strand_run_ending() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_strand_run_end_mutex);
        hook = g_strand_run_end_hook;
    }
    if (hook) hook();
}
#endif

#ifdef TOVALO_TEST_SEAMS
template <class T>
AsyncTask<T> ending_with_hook(AsyncTask<T> inner) {
    T result = co_await std::move(inner);
    strand_run_ending();
    co_return result;
}
#endif

// A bounded wait or a run of a command, awaited on a strand of its own with
// the caller's cancellation; in test builds a test's hook runs there just
// before it ends.
template <class T>
AsyncTask<T> await_on_own_strand(asio::any_io_executor executor, AsyncTask<T> inner) {
#ifdef TOVALO_TEST_SEAMS
    inner = ending_with_hook(std::move(inner));
#endif
    return async::await_on_strand(asio::make_strand(std::move(executor)), std::move(inner));
}

} // namespace

AsyncChild::AsyncChild(std::shared_ptr<State> state, pid_t id, std::string program)
    : state_(std::move(state)), id_(id), program_(std::move(program)) {}

AsyncChild::~AsyncChild() {
    // The reaper's watch is closed on its strand, which ends the reaper; the
    // state (and with it the Child) goes when the last of them lets go.
    asio::post(state_->strand, [state = state_] {
        boost::system::error_code ignored;
        state->watch.close(ignored);
    });
}

Result<std::unique_ptr<AsyncChild>> AsyncChild::spawn(asio::any_io_executor executor, const Command& command,
                                                     GroupAtEnd group_at_end) {
    Child child = TRY(Child::spawn(command));
    int watch_fd = fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
    if (watch_fd < 0) {
        int e = errno;
        child.signal_group(SIGKILL);
        child.signal(SIGKILL);
        return Err(AppError::from_errno(e));
    }
    const pid_t id = child.id();
    std::string program = child.program();
    UniqueFd in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
    auto state = std::make_shared<State>(std::move(child), executor);
    // Set before the reaper starts, so that no end can be reaped without it.
    state->kill_group_at_end = group_at_end == GroupAtEnd::Killed && command.own_process_group();
    boost::system::error_code ec;
    state->watch.assign(watch_fd, ec);
    if (ec) {
        ::close(watch_fd);
        std::lock_guard lock(state->mutex);
        state->child.signal_group(SIGKILL);
        state->child.signal(SIGKILL);
        return Err(from_asio(ec));
    }
    asio::co_spawn(state->strand, reap_at_end(state), asio::detached);
    auto self = std::unique_ptr<AsyncChild>(new AsyncChild(state, id, std::move(program)));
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
    TRY(bind(std::move(in), self->stdin_));
    TRY(bind(std::move(out), self->stdout_));
    TRY(bind(std::move(err), self->stderr_));
    return self;
}

std::optional<ExitStatus> AsyncChild::status() const {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome && *state_->outcome) return **state_->outcome;
    return std::nullopt;
}

Result<std::optional<ExitStatus>> AsyncChild::try_wait() {
    std::unique_lock lock(state_->mutex);
    if (!TRY(state_->reap_if_ended(lock))) return std::optional<ExitStatus>{};
    if (!lock.owns_lock()) lock.lock();
    const auto& outcome = *state_->outcome;
    if (!outcome) return Err(outcome.error());
    return std::optional<ExitStatus>{*outcome};
}

Result<void> AsyncChild::signal(int sig) {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome) return {};
    return state_->child.signal(sig);
}

Result<void> AsyncChild::Signaller::signal(int sig) const {
    auto state = state_.lock();
    if (!state) return {};
    std::lock_guard lock(state->mutex);
    if (state->outcome) return {};
    return state->child.signal(sig);
}

Result<void> AsyncChild::signal_group(int sig) {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome) return {};
    return state_->child.signal_group(sig);
}

AsyncTask<Result<ExitStatus>> AsyncChild::wait() { co_return co_await await_outcome(state_); }

AsyncTask<Result<std::optional<ExitStatus>>> AsyncChild::wait_for(Duration bound) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->outcome) {
            if (!*state_->outcome) co_return Err(state_->outcome->error());
            co_return std::optional<ExitStatus>{**state_->outcome};
        }
    }
    auto within = co_await await_on_own_strand(co_await asio::this_coro::executor, outcome_within(state_, bound));
    // Cancelled during the race, the timer's branch may still have "won": the
    // caller must see its cancellation, not a child that still runs.
    co_await throw_if_cancelled();
    co_return within;
}

#ifdef TOVALO_TEST_SEAMS
ScopedStrandRunEndHookForTests::ScopedStrandRunEndHookForTests(std::function<void()> hook) {
    std::lock_guard lock(g_strand_run_end_mutex);
    g_strand_run_end_hook = std::move(hook);
}

ScopedStrandRunEndHookForTests::~ScopedStrandRunEndHookForTests() {
    std::lock_guard lock(g_strand_run_end_mutex);
    g_strand_run_end_hook = nullptr;
}
#endif

AsyncTask<Result<ExitStatus>> AsyncChild::terminate(Duration grace) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->outcome) {
            state_->kill_group_at_end = true;
            CO_TRY(state_->child.signal_group(SIGTERM));
        }
    }
    auto ended = co_await wait_for(grace);
    if (!ended) co_return Err(ended.error());
    if (*ended) co_return **ended;
    CO_TRY(signal_group(SIGKILL));
    auto reaped = co_await wait_for(kReapBound);
    if (!reaped) co_return Err(reaped.error());
    if (!*reaped)
        co_return Err(AppError::io_error(
            fmt::format("{} did not exit after SIGKILL within {}", program_, describe_seconds(kReapBound))));
    co_return **reaped;
}

AsyncTask<Result<std::string>> read_to_end(asio::posix::stream_descriptor& stream) {
    std::string data;
    char buf[65536];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
        data.append(buf, n);
        if (ec == asio::error::eof) break;
        throw_if_aborted(ec);
        if (ec) co_return Err(from_asio(ec));
    }
    co_return data;
}

AsyncTask<Result<void>> write_all(asio::posix::stream_descriptor& stream, std::string data) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_tuple);
    (void)n;
    throw_if_aborted(ec);
    if (ec) co_return Err(from_asio(ec));
    co_return Result<void>{};
}

namespace {

AsyncTask<Result<void>> feed(std::optional<asio::posix::stream_descriptor> pipe, std::optional<std::string> text) {
    if (pipe && text) {
        // A child that does not read its input is not a failure of the run.
        (void)co_await write_all(*pipe, std::move(*text));
    }
    co_return Result<void>{};
}

// Both output streams read together with the input written, then the status.
AsyncTask<Result<Output>> collect(AsyncChild& child, AsyncTask<Result<void>> feeder) {
    using namespace asio::experimental::awaitable_operators;
    auto [fed, out, err] =
        co_await (std::move(feeder) && read_to_end(*child.stdout_pipe()) && read_to_end(*child.stderr_pipe()));
    (void)fed;
    if (!out) co_return Err(out.error());
    if (!err) co_return Err(err.error());
    auto status = co_await child.wait();
    if (!status) co_return Err(status.error());
    Output result;
    result.status = *status;
    result.stdout_bytes = std::move(*out);
    result.stderr_bytes = std::move(*err);
    co_return result;
}

using Feeder = std::function<AsyncTask<Result<void>>(std::optional<asio::posix::stream_descriptor>)>;

AsyncTask<Result<Output>> output_fed(Command command, bool piped_input, Feeder make_feeder) {
    command.stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).process_group(true);
    if (piped_input) command.stdin_mode(Stdio::Pipe);
    auto executor = co_await asio::this_coro::executor;
    auto spawned = AsyncChild::spawn(executor, command);
    if (!spawned) co_return Err(spawned.error());
    auto child = std::move(*spawned);

    std::optional<Result<Output>> result;
    std::exception_ptr stopped;
    try {
        // On one strand: the operators cancel the other branches from the
        // thread of the one that failed.
        result = co_await await_on_own_strand(executor, collect(*child, make_feeder(std::move(child->stdin_pipe()))));
    } catch (...) {
        stopped = std::current_exception();
    }
    if (result && *result) co_return std::move(*result);
    if (!child->status()) {
        // The caller stopped waiting, or reading failed: the group must not
        // outlive this call. The kill and the reap are awaited even though
        // this task is being cancelled, so its canceller finds them done.
        co_await asio::this_coro::reset_cancellation_state();
        (void)co_await child->terminate(Duration::zero());
    }
    if (stopped) std::rethrow_exception(stopped);
    co_return std::move(*result);
}

} // namespace

AsyncTask<Result<Output>> output(Command command, std::optional<std::string> input) {
    const bool piped = input.has_value();
    co_return co_await output_fed(std::move(command), piped, [input = std::move(input)](auto pipe) mutable {
        return feed(std::move(pipe), std::move(input));
    });
}

} // namespace tovalo::platform::process
