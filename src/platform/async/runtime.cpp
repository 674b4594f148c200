#include "platform/async/runtime.hpp"

#include "platform/async/detail/waiters.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <variant>

namespace tovalo::platform::async {

namespace {

void log_task_failure(std::string_view what) {
    // Written straight to stderr: the logging layer may itself run on this runtime.
    std::fprintf(stderr, "ERROR tovalo::platform::async: %.*s\n", static_cast<int>(what.size()), what.data());
}

Clock::MonoTime deadline_after(Clock::MonoTime now, Duration d) {
    if (d <= Duration::zero()) return now;
    if (d >= Clock::MonoTime::max() - now) return Clock::MonoTime::max();
    return now + d;
}

// Sleepers on a ManualClock: woken when advance() reaches their deadline.
struct ManualTimers {
    using W = detail::Waiter<std::monostate, Clock::MonoTime>;

    std::mutex mutex;
    detail::WaitQueue<W> sleepers;
    std::shared_ptr<Clock> clock;
    std::uint64_t listener = 0;

    ~ManualTimers() { clock->remove_listener(listener); }

    void fire_due() {
        std::vector<W::Ptr> due;
        {
            std::lock_guard g(mutex);
            const auto now = clock->monotonic_now();
            due = sleepers.take_if([now](const W& w) { return w.extra <= now; });
        }
        std::stable_sort(due.begin(), due.end(), [](const W::Ptr& a, const W::Ptr& b) { return a->extra < b->extra; });
        for (auto& w : due) w->complete({}, {});
    }
};

// The clock a runtime follows, with the sleepers waiting on it when it is manual.
struct ClockBinding {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<ManualTimers> timers;

    explicit ClockBinding(std::shared_ptr<Clock> c) : clock(std::move(c)) {
        if (!clock->is_manual()) return;
        timers = std::make_shared<ManualTimers>();
        timers->clock = clock;
        timers->listener = clock->on_advance([weak = std::weak_ptr<ManualTimers>(timers)] {
            if (auto t = weak.lock()) t->fire_due();
        });
    }
};

struct ClockCell {
    mutable std::mutex mutex;
    std::shared_ptr<ClockBinding> binding;
    // Every clock ever installed stays alive: Runtime::clock() hands out references.
    std::vector<std::shared_ptr<Clock>> installed;

    void set(std::shared_ptr<Clock> c) {
        if (!c) c = SystemClock::shared();
        auto b = std::make_shared<ClockBinding>(c);
        std::lock_guard g(mutex);
        installed.push_back(std::move(c));
        binding = std::move(b);
    }
    std::shared_ptr<ClockBinding> get() const {
        std::lock_guard g(mutex);
        return binding;
    }
};

// Lets a coroutine find the runtime (and so the clock) its executor belongs to.
class RuntimeLink : public asio::execution_context::service {
public:
    using key_type = RuntimeLink;
    static inline asio::execution_context::id id;
    explicit RuntimeLink(asio::execution_context& ctx, ClockCell* cell = nullptr) : service(ctx), cell(cell) {}
    void shutdown() override {}
    ClockCell* cell;
};

ClockCell& cell_of(asio::io_context& ctx) { return *asio::use_service<RuntimeLink>(ctx).cell; }

// The clock of the runtime that runs `ex`; the global runtime's for other executors.
std::shared_ptr<ClockBinding> binding_for(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (asio::has_service<RuntimeLink>(ctx)) return asio::use_service<RuntimeLink>(ctx).cell->get();
    return cell_of(Runtime::global().io_context()).get();
}

Task<void> sleep_on(std::shared_ptr<ClockBinding> binding, Clock::MonoTime deadline) {
    if (binding->timers) {
        co_await detail::park<std::monostate, Clock::MonoTime>(
            binding->timers, &ManualTimers::sleepers, deadline,
            [](ManualTimers& t, Clock::MonoTime& at) -> std::optional<std::monostate> {
                if (t.clock->monotonic_now() >= at) return std::monostate{};
                return std::nullopt;
            });
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace

struct Runtime::Impl {
    // Declared first so that it is destroyed last: handlers still parked in the
    // members below post their coroutines' unwinding to it when destroyed.
    asio::io_context ctx;
    ClockCell cell;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> workers;
    asio::thread_pool blocking;
    std::mutex shutdown_mutex;
    bool stopped = false;

    Impl(unsigned workers_n, unsigned blocking_n)
        : ctx(static_cast<int>(workers_n)), blocking(blocking_n) {}
};

Runtime::Runtime(Options options) {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const unsigned workers = options.worker_threads ? options.worker_threads : cores;
    const unsigned blocking = options.blocking_threads ? options.blocking_threads : std::max(8u, 4 * workers);
    impl_ = std::make_unique<Impl>(workers, blocking);
    impl_->cell.set(std::move(options.clock));
    asio::make_service<RuntimeLink>(impl_->ctx, &impl_->cell);
    impl_->guard.emplace(impl_->ctx.get_executor());
    for (unsigned i = 0; i < workers; ++i) {
        impl_->workers.emplace_back([ctx = &impl_->ctx] {
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (const std::exception& e) {
                    log_task_failure(fmt::format("a handler failed: {}", e.what()));
                } catch (...) {
                    log_task_failure("a handler failed with an unknown exception");
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
    // Leaked on purpose: tasks parked in process-wide objects may outlive any
    // static destructor order we could choose.
    static Runtime* const rt = new Runtime(Options{});
    return *rt;
}

void Runtime::set_global_clock_for_tests(std::shared_ptr<Clock> clock) { global().impl_->cell.set(std::move(clock)); }

asio::any_io_executor Runtime::executor() { return impl_->ctx.get_executor(); }
asio::io_context& Runtime::io_context() { return impl_->ctx; }
asio::thread_pool& Runtime::blocking_pool() { return impl_->blocking; }
Clock& Runtime::clock() { return *impl_->cell.get()->clock; }
std::shared_ptr<Clock> Runtime::clock_ptr() { return impl_->cell.get()->clock; }

std::size_t Runtime::manual_sleepers() {
    auto binding = impl_->cell.get();
    if (!binding->timers) return 0;
    std::lock_guard g(binding->timers->mutex);
    return binding->timers->sleepers.size();
}

void Runtime::shutdown() {
    std::lock_guard g(impl_->shutdown_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->ctx.stop();
    for (auto& t : impl_->workers) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach(); // shutdown from a task: that worker ends once the handler returns
        } else {
            t.join();
        }
    }
    impl_->workers.clear();
    impl_->blocking.stop();
    impl_->blocking.join();
}

void spawn(Runtime& rt, Task<void> task) {
    asio::co_spawn(rt.executor(), std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log_task_failure(fmt::format("a spawned task failed: {}", ex.what()));
        } catch (...) {
            log_task_failure("a spawned task failed with an unknown exception");
        }
    });
}

std::string Elapsed::message() const {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(bound).count();
    if (ms < 1000) return fmt::format("deadline of {} millisecond{} elapsed", ms, ms == 1 ? "" : "s");
    if (ms % 1000 == 0) {
        const auto s = ms / 1000;
        return fmt::format("deadline of {} second{} elapsed", s, s == 1 ? "" : "s");
    }
    auto text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
    while (text.back() == '0') text.pop_back();
    return fmt::format("deadline of {} seconds elapsed", text);
}

Task<void> sleep(Duration d) {
    auto binding = binding_for(co_await asio::this_coro::executor);
    const auto deadline = deadline_after(binding->clock->monotonic_now(), d);
    co_await sleep_on(std::move(binding), deadline);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    co_await sleep_on(binding_for(co_await asio::this_coro::executor), deadline);
}

Task<std::expected<void, Elapsed>> timeout(Duration bound, Task<void> task) {
    auto ex = co_await asio::this_coro::executor;
    // The group waits for both branches to finish: when the clock wins, the task
    // is cancelled and awaited, and a task that completed anyway keeps its result.
    auto outcome = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(ex, std::move(task), asio::deferred),
                       asio::co_spawn(ex, sleep(bound), asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(outcome);
    const std::exception_ptr& task_error = std::get<1>(outcome);
    const std::exception_ptr& timer_error = std::get<2>(outcome);
    if (!task_error) co_return std::expected<void, Elapsed>{};
    if (order[0] == 1 && !timer_error) co_return std::unexpected(Elapsed{bound});
    std::rethrow_exception(task_error);
}

std::expected<void, Elapsed> block_on(Runtime& rt, Task<void> task, Duration limit) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
        asio::cancellation_signal cancel;
    };
    auto st = std::make_shared<State>();
    asio::co_spawn(rt.executor(), std::move(task),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
                       std::lock_guard g(st->mutex);
                       st->done = true;
                       st->error = e;
                       st->cv.notify_all();
                   }));
    // Real time on purpose: this guards the main thread, and tests that move a
    // ManualClock forward must not trip it.
    std::unique_lock lock(st->mutex);
    const auto deadline = deadline_after(std::chrono::steady_clock::now(), limit);
    if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
        lock.unlock();
        asio::post(rt.executor(), [st] { st->cancel.emit(asio::cancellation_type::terminal); });
        return std::unexpected(Elapsed{limit});
    }
    if (st->error) std::rethrow_exception(st->error);
    return {};
}

} // namespace tovalo::platform::async
