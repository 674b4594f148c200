// The one shared multi-threaded asynchronous runtime of the program (Boost.Asio
// with C++20 coroutines): task spawning, the blocking pool, block-on with a
// limit for start-up code on the main thread, sleeping and time limits.
//
// Sleeps and time limits go through the runtime's Clock (clock.hpp), so tests
// of 60 s, 120 s or 14-day rules run in milliseconds on a ManualClock.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_fwd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tovalo::platform::async {

namespace asio = boost::asio;

// A running runtime: worker threads driving one io_context, a separate pool
// for blocking work, and the clock its timers follow.
class Runtime {
public:
    // The program's runtime: a desktop program's tasks mostly wait, so a few
    // workers serve them whatever the number of cores.
    static constexpr unsigned kDefaultWorkerThreads = 3;
    // The blocking pool starts its threads as work comes and lets each go
    // after this long without any; at most this many run at once. The bound
    // is far above what the program's blocking calls need together (a job
    // that waits for another job must never find the pool full).
    static constexpr unsigned kDefaultBlockingThreads = 64;

    struct Options {
        unsigned worker_threads = 0;   // 0: kDefaultWorkerThreads
        unsigned blocking_threads = 0; // the blocking pool's bound; 0: kDefaultBlockingThreads
        std::shared_ptr<Clock> clock;  // null: the system clock
    };

    explicit Runtime(Options options);
    Runtime() : Runtime(Options{}) {}
    ~Runtime(); // stops the workers and joins every thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, started on first use (never destroyed: call
    // shutdown() for an orderly stop).
    static Runtime& global();
    // `runtime` when given, else the runtime whose worker calls (the
    // process-wide one on any other thread): work that names no runtime stays
    // on its caller's, whose end then waits for it.
    static Runtime& or_global(Runtime* runtime);
#ifdef TOVALO_TEST_SEAMS
    // Makes the global runtime follow `clock` (null: the system clock) from now
    // on; sleeps already waiting keep the clock they started on. For tests.
    static void set_global_clock_for_tests(std::shared_ptr<Clock> clock);
#endif

    asio::any_io_executor executor();
    asio::io_context& io_context();
    BlockingPool& blocking_pool();
    Clock& clock();
    std::shared_ptr<Clock> clock_ptr();
    // Tasks asleep on this runtime's ManualClock (0 on the system clock), so that
    // a test can advance time once the task under test is waiting.
    std::size_t manual_sleepers();
    // Of those, the ones whose wake-up is at most `within` away.
    std::size_t manual_sleepers_due_within(Duration within);

    // Stops accepting work and joins the threads; idempotent.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts `task` detached on the runtime. An exception escaping the task is
// logged (target "tovalo::platform::async") and swallowed: nothing may throw
// across a task boundary.
void spawn(Runtime& rt, Task<void> task);
inline void spawn(Task<void> task) { spawn(Runtime::global(), std::move(task)); }

// The runtime that runs the awaiting coroutine; the global one for a
// coroutine on any other executor.
Task<Runtime*> current_runtime();

// Runs `fn` on the blocking pool of `rt` and resumes the awaiting coroutine with its result.
template <class F>
auto spawn_blocking(Runtime& rt, F fn) -> Task<std::invoke_result_t<F>>;
// The same on the pool of the runtime that runs the awaiting coroutine. The
// result is posted to that runtime, so its end must wait for the call: its
// shutdown joins its own pool, where another runtime's pool would deliver into
// it once it is gone.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    Runtime& rt = *co_await current_runtime();
    co_return co_await spawn_blocking(rt, std::move(fn));
}

// The clock of the runtime that runs the awaiting coroutine (the global
// runtime's elsewhere): code that compares wall times with a limit reads it,
// so that tests move it by hand.
Task<std::shared_ptr<Clock>> current_clock();

// Sleeps on the runtime's clock.
Task<void> sleep(Duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Runs `task` with a limit: its result, or Elapsed when the clock reaches the
// bound first (the task is then cancelled at its next suspension point).
// Completion and timeout racing each other yield exactly one of the two: a task
// that completes while being cancelled keeps its result, so no value is lost.
// A caller cancelled meanwhile cancels the task and leaves, as cancelled, only
// once the task has ended: the task may use what the caller's frame holds.
// Prefer this to Asio's awaitable operators (`a || b`): on this multi-threaded
// runtime they emit cancellation from another worker than the one running the
// cancelled branch unless both branches run on one strand.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration bound, Task<T> task);
Task<std::expected<void, Elapsed>> timeout(Duration bound, Task<void> task);
// As `timeout`, until an instant of the runtime's clock: a bound worked out
// from an earlier reading would count from the later one this call makes.
template <class T>
Task<std::expected<T, Elapsed>> timeout_at(std::chrono::steady_clock::time_point deadline, Task<T> task);
Task<std::expected<void, Elapsed>> timeout_at(std::chrono::steady_clock::time_point deadline, Task<void> task);

// What block_on does with a task still running at its limit; it is cancelled
// either way.
enum class AtLimit {
    // Wait for its end, however long that takes (a task slow to end is
    // logged): the task may use what the caller's frame holds.
    WaitForItsEnd,
    // Return at once and let it end on its own. Only for a task that owns all
    // it uses (coroutine parameters by value, nothing of the caller's frame by
    // reference), and whose limit must hold even when it cannot be stopped,
    // such as a blocking read that start-up gives up on.
    LeaveIt,
};

// Blocks the calling (non-runtime) thread until `task` finishes on the runtime,
// at most `limit`; for start-up code on the main thread. Past the limit the
// task is cancelled and Elapsed returned, as `at_limit` says. Never call it
// from a runtime worker.
template <class T>
std::expected<T, Elapsed> block_on(Runtime& rt, Task<T> task, Duration limit,
                                   AtLimit at_limit = AtLimit::WaitForItsEnd);
std::expected<void, Elapsed> block_on(Runtime& rt, Task<void> task, Duration limit,
                                      AtLimit at_limit = AtLimit::WaitForItsEnd);

} // namespace tovalo::platform::async

#include "platform/async/runtime_impl.hpp"
