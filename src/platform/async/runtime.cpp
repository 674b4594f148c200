#include "platform/async/runtime.hpp"
#include "platform/async/spawned_tasks.hpp"

#include "platform/async/task_handle.hpp"
#include "platform/async/detail/waiters.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace tovalo::platform::async {

namespace detail {

namespace {

// Hand-overs counted in two slots: a drain moves new hand-overs to the other
// slot, then waits for its old one to empty, so that a steady stream of new
// hand-overs can never hold it up.
std::atomic<unsigned> hand_over_epoch{0};
std::array<std::atomic<std::size_t>, 2> hand_overs_in_slot{};
std::mutex hand_over_drain_mutex;

} // namespace

HandOver::HandOver() noexcept : slot_(hand_over_epoch.load() & 1u) { hand_overs_in_slot[slot_].fetch_add(1); }

HandOver::~HandOver() { hand_overs_in_slot[slot_].fetch_sub(1); }

void wait_for_hand_overs() {
    std::lock_guard g(hand_over_drain_mutex);
    const unsigned old = hand_over_epoch.fetch_xor(1u) & 1u;
    while (hand_overs_in_slot[old].load() != 0) std::this_thread::yield();
}

} // namespace detail

namespace {

// How long block_on waits, past its limit, for the task it cancelled to end
// before it reports that it is still waiting.
constexpr Duration kCancelledTaskGrace = std::chrono::seconds(5);

void log_task_failure(std::string_view what) { LOG_ERROR("tovalo::platform::async", "{}", what); }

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
    // So does every binding: a task sleeping on a manual clock owns its binding
    // and the binding's timers own the task, a cycle that only the runtime can
    // break (see abandon_manual_sleepers).
    std::vector<std::shared_ptr<ClockBinding>> bindings;

    void set(std::shared_ptr<Clock> c) {
        if (!c) c = SystemClock::shared();
        auto b = std::make_shared<ClockBinding>(c);
        std::lock_guard g(mutex);
        installed.push_back(std::move(c));
        bindings.push_back(b);
        binding = std::move(b);
    }
    std::shared_ptr<ClockBinding> get() const {
        std::lock_guard g(mutex);
        return binding;
    }

    // Drops the tasks still asleep on a manual clock of a runtime that ends.
    // Their handlers post the unwinding of their coroutines to the runtime's
    // io_context, which destroys it with its own queue.
    void abandon_manual_sleepers() {
        std::vector<std::shared_ptr<ClockBinding>> all;
        {
            std::lock_guard g(mutex);
            all = bindings;
        }
        for (const auto& b : all) {
            if (!b->timers) continue;
            std::vector<ManualTimers::W::Ptr> abandoned;
            {
                std::lock_guard g(b->timers->mutex);
                abandoned = b->timers->sleepers.take_all();
            }
            // The waiter may be held by its coroutine's cancellation slot too:
            // destroy the handler itself, not only the queue's reference.
            for (auto& w : abandoned) w->fire = nullptr;
        }
    }
};

// Lets a coroutine find the runtime (and so the clock) its executor belongs to.
class RuntimeLink : public asio::execution_context::service {
public:
    using key_type = RuntimeLink;
    static inline asio::execution_context::id id;
    explicit RuntimeLink(asio::execution_context& ctx, ClockCell* cell = nullptr, Runtime* runtime = nullptr)
        : service(ctx), cell(cell), runtime(runtime) {}
    void shutdown() override {}
    ClockCell* cell;
    Runtime* runtime;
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

// The runtime whose worker this is; none on other threads.
thread_local Runtime* t_worker_of = nullptr;

struct Runtime::Impl {
    // Declared first so that it is destroyed last: handlers still parked in the
    // members below post their coroutines' unwinding to it when destroyed.
    asio::io_context ctx;
    ClockCell cell;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> workers;
    BlockingPool blocking;
    std::mutex shutdown_mutex;
    bool stopped = false;

    Impl(unsigned workers_n, unsigned blocking_n) : ctx(static_cast<int>(workers_n)), blocking(pool_options(blocking_n)) {}

    static BlockingPool::Options pool_options(unsigned max_threads) {
        BlockingPool::Options o;
        o.max_threads = max_threads;
        return o;
    }
};

Runtime::Runtime(Options options) {
    const unsigned workers = options.worker_threads ? options.worker_threads : kDefaultWorkerThreads;
    const unsigned blocking = options.blocking_threads ? options.blocking_threads : kDefaultBlockingThreads;
    impl_ = std::make_unique<Impl>(workers, blocking);
    impl_->cell.set(std::move(options.clock));
    asio::make_service<RuntimeLink>(impl_->ctx, &impl_->cell, this);
    impl_->guard.emplace(impl_->ctx.get_executor());
#ifdef TOVALO_TEST_SEAMS
    impl_->blocking.set_owner_name_for_tests(fmt::format("the runtime at {}", static_cast<const void*>(this)));
#endif
    for (unsigned i = 0; i < workers; ++i) {
        impl_->workers.emplace_back([ctx = &impl_->ctx, pool = &impl_->blocking, self = this] {
            pthread_setname_np(pthread_self(), "tovalo-worker");
            t_worker_of = self;
#ifdef TOVALO_TEST_SEAMS
            BlockingPool::set_home_for_tests(pool);
#else
            (void)pool;
#endif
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

#ifdef TOVALO_TEST_SEAMS
namespace {
// Keyed by the runtime's address: a runtime drops its entry when it ends, so
// that a later one at the same address starts from none. Leaked, as the
// global runtime is: its tasks may end during static destruction.
struct SpawnedTasks {
    std::mutex mutex;
    std::unordered_map<const Runtime*, std::size_t> running;
};
SpawnedTasks& spawned_tasks() {
    static auto* const tasks = new SpawnedTasks;
    return *tasks;
}

void count_spawned(const Runtime* rt, bool started) {
    auto& tasks = spawned_tasks();
    std::lock_guard lock(tasks.mutex);
    if (started) {
        ++tasks.running[rt];
    } else if (auto it = tasks.running.find(rt); it != tasks.running.end() && it->second > 0) {
        --it->second;
    }
}
} // namespace

std::size_t spawned_tasks_running_for_tests(const Runtime& rt) {
    auto& tasks = spawned_tasks();
    std::lock_guard lock(tasks.mutex);
    const auto it = tasks.running.find(&rt);
    return it == tasks.running.end() ? 0 : it->second;
}
#endif

Runtime::~Runtime() {
    shutdown();
    // Another thread may still be inside a hand-over whose handler ran here
    // already: its executor copies must let go before the io_context goes.
    detail::wait_for_hand_overs();
    impl_->cell.abandon_manual_sleepers();
#ifdef TOVALO_TEST_SEAMS
    auto& tasks = spawned_tasks();
    std::lock_guard lock(tasks.mutex);
    tasks.running.erase(this);
#endif
}

Runtime& Runtime::global() {
    // Leaked on purpose: tasks parked in process-wide objects may outlive any
    // static destructor order we could choose.
    static Runtime* const rt = [] {
        auto* made = new Runtime(Options{});
#ifdef TOVALO_TEST_SEAMS
        made->blocking_pool().set_owner_name_for_tests("the global runtime");
#endif
        return made;
    }();
    return *rt;
}

Runtime& Runtime::or_global(Runtime* runtime) {
    if (runtime) return *runtime;
    if (t_worker_of) return *t_worker_of;
    return global();
}

#ifdef TOVALO_TEST_SEAMS
void Runtime::set_global_clock_for_tests(std::shared_ptr<Clock> clock) { global().impl_->cell.set(std::move(clock)); }
#endif

asio::any_io_executor Runtime::executor() { return impl_->ctx.get_executor(); }
asio::io_context& Runtime::io_context() { return impl_->ctx; }
BlockingPool& Runtime::blocking_pool() { return impl_->blocking; }
Clock& Runtime::clock() { return *impl_->cell.get()->clock; }
std::shared_ptr<Clock> Runtime::clock_ptr() { return impl_->cell.get()->clock; }

std::size_t Runtime::manual_sleepers() {
    auto binding = impl_->cell.get();
    if (!binding->timers) return 0;
    std::lock_guard g(binding->timers->mutex);
    return binding->timers->sleepers.size();
}

std::size_t Runtime::manual_sleepers_due_within(Duration within) {
    auto binding = impl_->cell.get();
    if (!binding->timers) return 0;
    const auto limit = binding->clock->monotonic_now() + within;
    std::lock_guard g(binding->timers->mutex);
    return binding->timers->sleepers.count_if([limit](const ManualTimers::W& w) { return w.extra <= limit; });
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
#ifdef TOVALO_TEST_SEAMS
    count_spawned(&rt, true);
#endif
    asio::co_spawn(rt.executor(), std::move(task), [rt = &rt](std::exception_ptr e) {
#ifdef TOVALO_TEST_SEAMS
        count_spawned(rt, false);
#else
        (void)rt;
#endif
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

Task<Runtime*> current_runtime() {
    auto ex = co_await asio::this_coro::executor;
    auto& ctx = asio::query(ex, asio::execution::context);
    if (asio::has_service<RuntimeLink>(ctx)) {
        if (auto* runtime = asio::use_service<RuntimeLink>(ctx).runtime) co_return runtime;
    }
    co_return &Runtime::global();
}

Task<std::shared_ptr<Clock>> current_clock() {
    auto ex = co_await asio::this_coro::executor;
    co_return binding_for(ex)->clock;
}

Task<void> sleep(Duration d) {
    auto binding = binding_for(co_await asio::this_coro::executor);
    const auto deadline = deadline_after(binding->clock->monotonic_now(), d);
    co_await sleep_on(std::move(binding), deadline);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    co_await sleep_on(binding_for(co_await asio::this_coro::executor), deadline);
}

namespace {

// A coroutine started with co_spawn on a strand, which others may cancel. Every
// member is touched only on that strand: Asio cancellation must be emitted from
// the context that runs the cancelled coroutine (a multi-threaded io_context is
// not one), and never before the coroutine has started, since Asio 1.81's
// co_spawn lets the resulting exception escape its completion handler then.
struct Branch {
    asio::cancellation_signal signal;
    bool started = false;
    bool cancel_requested = false;
    bool done = false;

    void cancel() {
        if (done) return;
        if (!started) {
            cancel_requested = true;
            return;
        }
        signal.emit(asio::cancellation_type::terminal);
    }
};

Task<void> run_branch(std::shared_ptr<void> keep_alive, Branch* branch, Task<void> inner) {
    (void)keep_alive;
    branch->started = true;
    if (branch->cancel_requested) throw boost::system::system_error(asio::error::operation_aborted);
    co_await std::move(inner);
}

// A task racing its deadline; both branches and their completion handlers run
// on one strand.
struct TimeoutRace : std::enable_shared_from_this<TimeoutRace> {
    explicit TimeoutRace(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}

    asio::strand<asio::any_io_executor> strand;
    Branch task;
    Branch timer;

    std::mutex mutex;
    bool task_done = false;
    bool timer_done = false;
    bool timer_fired_first = false;
    bool caller_cancelled = false;
    std::exception_ptr task_error;
    detail::WaitQueue<detail::Waiter<std::monostate, std::monostate>> waiting;

    // From any thread: the caller was cancelled. Both branches are cancelled on
    // the strand; the caller still waits for their end.
    void cancel_for_caller() {
        {
            std::lock_guard g(mutex);
            caller_cancelled = true;
        }
        asio::dispatch(strand, [self = shared_from_this()] {
            self->task.cancel();
            self->timer.cancel();
        });
    }

    // On the strand.
    void finish(bool is_task, std::exception_ptr e) {
        (is_task ? task : timer).done = true;
        bool cancel_other = false;
        {
            std::lock_guard g(mutex);
            if (is_task) {
                task_done = true;
                task_error = e;
                cancel_other = true;
            } else {
                timer_done = true;
                timer_fired_first = !e && !task_done;
                cancel_other = timer_fired_first;
            }
        }
        if (cancel_other) (is_task ? timer : task).cancel();
        std::unique_lock lock(mutex);
        if (!(task_done && timer_done)) return;
        auto w = waiting.pop();
        lock.unlock();
        if (w) w->complete({}, {});
    }

    // A branch destroyed unfinished (its runtime ended with it still queued or
    // asleep) will never call finish(): the caller parked here would hold
    // this race, and the race the caller, for good. Dropping the parked
    // handler breaks that cycle; its coroutine is unwound through its executor.
    void abandon_waiting() {
        std::vector<decltype(waiting)::Ptr> abandoned;
        {
            std::lock_guard g(mutex);
            abandoned = waiting.take_all();
        }
        for (auto& w : abandoned) w->fire = nullptr;
    }
};

// The completion handler of one branch: finishes it, or, destroyed without
// having been called, abandons the race's waiting caller.
class BranchEnd {
public:
    BranchEnd(std::shared_ptr<TimeoutRace> race, bool is_task) : race_(std::move(race)), is_task_(is_task) {}
    BranchEnd(BranchEnd&& other) noexcept
        : race_(std::move(other.race_)), is_task_(other.is_task_), called_(other.called_) {}
    BranchEnd(const BranchEnd&) = delete;
    BranchEnd& operator=(const BranchEnd&) = delete;
    BranchEnd& operator=(BranchEnd&&) = delete;
    ~BranchEnd() {
        if (race_ && !called_) race_->abandon_waiting();
    }

    void operator()(std::exception_ptr e) {
        called_ = true;
        race_->finish(is_task_, e);
    }

private:
    std::shared_ptr<TimeoutRace> race_;
    bool is_task_;
    bool called_ = false;
};

// Resumes the caller once both branches of the race have ended. A cancellation
// of the caller, before or during the wait, cancels the branches and does not
// resume it: the waiter leaves the queue only when the race completes it (or
// abandons it, when the runtime ends with a branch unfinished).
asio::awaitable<std::monostate> timeout_race_end(std::shared_ptr<TimeoutRace> race, asio::cancellation_state state) {
    using W = detail::Waiter<std::monostate, std::monostate>;
    auto init = [race = std::move(race), state](auto handler) mutable {
        // Read while the caller cannot resume: once the waiter is queued, the
        // race may complete it, and the caller's state go with the caller.
        const bool cancelled_already = state.cancelled() != asio::cancellation_type::none;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(race->mutex);
        if (race->task_done && race->timer_done) {
            lock.unlock();
            detail::make_fire<std::monostate>(std::move(handler))(detail::error_code{}, std::monostate{});
            return;
        }
        auto w = std::make_shared<W>();
        w->fire = detail::make_fire<std::monostate>(std::move(handler));
        race->waiting.push(w);
        // Under the lock, as a park assigns it: once the race can complete the
        // waiter, the caller may resume and give its slot to its next wait.
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<TimeoutRace>(race)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto r = weak.lock()) r->cancel_for_caller();
            });
        }
        lock.unlock();
        if (cancelled_already) race->cancel_for_caller();
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code, std::monostate)>(
        std::move(init), asio::use_awaitable);
}

} // namespace

namespace {

// The race of `timeout` and `timeout_at`: the deadline is `at`, or `bound`
// after the clock's reading at this call.
Task<std::expected<void, Elapsed>> timeout_race(std::optional<Clock::MonoTime> at, Duration bound, Task<void> task) {
    auto executor = co_await asio::this_coro::executor;
    auto state = co_await asio::this_coro::cancellation_state;
    // The wait for the branches must not end early on the caller's own
    // cancellation: that is handed on to the branches instead.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // The bound counts from this call, not from when the timer branch first
    // runs: the task branch may already have sent a request, and a clock moved
    // meanwhile would otherwise push the deadline past the wait it limits.
    auto binding = binding_for(executor);
    const auto now = binding->clock->monotonic_now();
    const auto deadline = at ? *at : deadline_after(now, bound);
    if (at) bound = std::max(*at - now, Clock::MonoTime::duration::zero());
    auto race = std::make_shared<TimeoutRace>(executor);
    asio::co_spawn(race->strand, run_branch(race, &race->task, std::move(task)),
                   asio::bind_cancellation_slot(race->task.signal.slot(), BranchEnd(race, true)));
    asio::co_spawn(race->strand, run_branch(race, &race->timer, sleep_on(std::move(binding), deadline)),
                   asio::bind_cancellation_slot(race->timer.signal.slot(), BranchEnd(race, false)));
    // Both branches are awaited to their end: when the clock wins, the task is
    // cancelled and awaited, and a task that completed anyway keeps its result.
    // A cancelled caller is no exception: the task may refer to the caller's
    // frame (a local it was handed by reference), so the caller leaves only
    // once both branches have ended, and then as cancelled.
    co_await timeout_race_end(race, state);
    co_await asio::this_coro::throw_if_cancelled(throws);
    std::lock_guard g(race->mutex);
    if (race->caller_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    if (!race->task_error) co_return std::expected<void, Elapsed>{};
    if (race->timer_fired_first) co_return std::unexpected(Elapsed{bound});
    std::rethrow_exception(race->task_error);
}

} // namespace

Task<std::expected<void, Elapsed>> timeout(Duration bound, Task<void> task) {
    return timeout_race(std::nullopt, bound, std::move(task));
}

Task<std::expected<void, Elapsed>> timeout_at(std::chrono::steady_clock::time_point deadline, Task<void> task) {
    return timeout_race(deadline, Duration::zero(), std::move(task));
}

std::expected<void, Elapsed> block_on(Runtime& rt, Task<void> task, Duration limit, AtLimit at_limit) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
        Branch branch;
    };
    auto st = std::make_shared<State>();
    auto strand = asio::make_strand(rt.executor());
    asio::co_spawn(strand, run_branch(st, &st->branch, std::move(task)),
                   asio::bind_cancellation_slot(st->branch.signal.slot(), [st](std::exception_ptr e) {
                       st->branch.done = true;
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
        asio::post(strand, [st] { st->branch.cancel(); });
        // It holds all it uses, `st` included.
        if (at_limit == AtLimit::LeaveIt) return std::unexpected(Elapsed{limit});
        // The caller goes on to free what the task refers to: it must have
        // left by then, however long it takes. Cancelled, it leaves at its
        // next suspension point; one that is slow to is reported once.
        lock.lock();
        if (!st->cv.wait_until(lock, deadline_after(std::chrono::steady_clock::now(), kCancelledTaskGrace),
                               [&] { return st->done; })) {
            LOG_WARN("tovalo::platform::async",
                     "A task cancelled at its limit of {} ms has not ended {} s later; still waiting for it",
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(),
                     std::chrono::duration_cast<std::chrono::seconds>(kCancelledTaskGrace).count());
            st->cv.wait(lock, [&] { return st->done; });
        }
        return std::unexpected(Elapsed{limit});
    }
    if (st->error) std::rethrow_exception(st->error);
    return {};
}

} // namespace tovalo::platform::async

namespace tovalo::platform::async {

namespace detail {

// The end of a task, shared by its handles: set once, when the task ends or
// is destroyed before its end.
struct TaskEnd {
    mutable std::mutex mutex;
    bool done = false;
    std::optional<std::string> failure;
    WaitQueue<Waiter<std::monostate, std::monostate>> waiting;
    // While the task runs: its strand, through which abort() cancels it.
    std::weak_ptr<struct TaskRun> run;

    void finish(std::optional<std::string> why) {
        std::unique_lock lock(mutex);
        if (done) return;
        done = true;
        failure = std::move(why);
        auto all = waiting.take_all();
        lock.unlock();
        for (auto& w : all) w->complete({}, {});
    }
};

// The running part of a task: its strand and its cancellation. Only the task's
// frame and its completion handler hold it, so that it goes with the task and
// never outlives the runtime whose strand it holds.
struct TaskRun {
    explicit TaskRun(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}

    asio::strand<asio::any_io_executor> strand;
    Branch branch; // on the strand only
};

namespace {

// Kept by the completion handler: a task destroyed before its end (its
// runtime shut down first, whether or not it had started) never reaches the
// handler, and its joiners learn of it when the handler goes.
class UnfinishedReport {
public:
    explicit UnfinishedReport(std::shared_ptr<TaskEnd> end) : end_(std::move(end)) {}
    UnfinishedReport(UnfinishedReport&& other) noexcept : end_(std::move(other.end_)) {}
    UnfinishedReport& operator=(UnfinishedReport&&) = delete;
    ~UnfinishedReport() {
        if (end_) end_->finish(std::string("the task was cancelled before it ended"));
    }

    void finish(std::optional<std::string> why) { std::exchange(end_, nullptr)->finish(std::move(why)); }

private:
    std::shared_ptr<TaskEnd> end_;
};

std::optional<std::string> task_failure(std::exception_ptr e) {
    if (!e) return std::nullopt;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        if (ex.code() == asio::error::operation_aborted) return std::string("the task was aborted");
        return std::string("the task failed: ") + ex.what();
    } catch (const std::exception& ex) {
        return std::string("the task failed: ") + ex.what();
    } catch (...) {
        return std::string("the task failed");
    }
}

} // namespace

std::shared_ptr<TaskEnd> spawn_task(Runtime& rt, Task<void> task) {
    auto end = std::make_shared<TaskEnd>();
    auto run = std::make_shared<TaskRun>(rt.executor());
    end->run = run;
    asio::co_spawn(run->strand, run_branch(run, &run->branch, std::move(task)),
                   asio::bind_cancellation_slot(
                       run->branch.signal.slot(),
                       [run, report = UnfinishedReport(end)](std::exception_ptr e) mutable {
                           run->branch.done = true;
                           report.finish(task_failure(e));
                       }));
    return end;
}

void abort_task(const TaskEnd& end) {
    if (auto run = end.run.lock()) asio::dispatch(run->strand, [run] { run->branch.cancel(); });
}

bool task_finished(const TaskEnd& end) {
    std::lock_guard g(end.mutex);
    return end.done;
}

Task<std::expected<void, std::string>> join_task(std::shared_ptr<TaskEnd> end) {
    if (!end) co_return std::expected<void, std::string>{};
    co_await park<std::monostate, std::monostate>(
        end, &TaskEnd::waiting, std::monostate{}, [](TaskEnd& e, std::monostate&) -> std::optional<std::monostate> {
            if (e.done) return std::monostate{};
            return std::nullopt;
        });
    std::lock_guard g(end->mutex);
    if (end->failure) co_return std::unexpected(*end->failure);
    co_return std::expected<void, std::string>{};
}

Runtime& global_runtime() { return Runtime::global(); }

} // namespace detail

} // namespace tovalo::platform::async
