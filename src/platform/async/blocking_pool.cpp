#include "platform/async/blocking_pool.hpp"
#include "platform/async/blocking_jobs.hpp"

#include "platform/log/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace tovalo::platform::async {

namespace {

// The pool whose thread this is; none on other threads.
thread_local const void* t_running_pool = nullptr;
#ifdef TOVALO_TEST_SEAMS
// The pool of the runtime whose worker this is; none on other threads.
thread_local BlockingPool* t_home_pool = nullptr;
#endif

void log_blocking_job_failure(std::string_view what) {
    LOG_ERROR("tovalo::platform::async", "a blocking job failed: {}", what);
}

} // namespace

// Every count below is guarded by `mutex`. An idle thread waits on `wake` for
// a wake-up that a poster hands to it: the poster takes it off `idle` and adds
// to `wakeups`, so that two posts never count on one waking thread.
struct BlockingPool::State {
    using Job = std::move_only_function<void()>;
    using Threads = std::list<std::thread>;

    explicit State(Options o) : options(std::move(o)) {
        options.max_threads = std::max(1u, options.max_threads);
        options.thread_name.resize(std::min<std::size_t>(options.thread_name.size(), 15));
    }

    Options options;
    mutable std::mutex mutex;
#ifdef TOVALO_TEST_SEAMS
    std::string owner_name = "a runtime";
#endif
    std::condition_variable wake;
    std::condition_variable changed; // a job ended or a thread left: join() looks again
    std::deque<Job> queue;
    Threads threads;      // one entry per thread alive
    std::thread retired;  // the last thread that left, joined by the next to leave or by join()
    std::size_t alive = 0;
    std::size_t idle = 0;
    std::size_t wakeups = 0;
    std::size_t busy = 0;
    std::size_t peak = 0;
    bool stopped = false;

    static void run(const std::shared_ptr<State>& self, Threads::iterator me);
};

void BlockingPool::State::run(const std::shared_ptr<State>& self, Threads::iterator me) {
    State& s = *self;
    t_running_pool = &s;
    if (!s.options.thread_name.empty()) pthread_setname_np(pthread_self(), s.options.thread_name.c_str());
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.stopped) break;
        if (!s.queue.empty()) {
            Job job = std::move(s.queue.front());
            s.queue.pop_front();
            ++s.busy;
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                log_blocking_job_failure(e.what());
            } catch (...) {
                log_blocking_job_failure("unknown exception");
            }
            // What the job holds is released outside the lock: its destructors may post again.
            job = nullptr;
            lock.lock();
            --s.busy;
            s.changed.notify_all();
            continue;
        }
        ++s.idle;
        const bool woken =
            s.wake.wait_for(lock, s.options.keep_alive, [&s] { return s.wakeups > 0 || s.stopped; });
        if (s.wakeups > 0) {
            // The poster already took this thread off the idle count.
            --s.wakeups;
            continue;
        }
        --s.idle;
        if (woken) continue; // stopped: leaves at the top
        if (s.queue.empty()) break;
    }
    std::thread previous = std::exchange(s.retired, std::move(*me));
    s.threads.erase(me);
    --s.alive;
    s.changed.notify_all();
    lock.unlock();
    if (previous.joinable()) previous.join();
}

#ifdef TOVALO_TEST_SEAMS
namespace {
// Keyed by the pool's address: a pool drops its entry when it ends, so that a
// later one at the same address starts from none. A job's ticket holds its
// pool's record, so that a job ending after its pool still finds it. Leaked,
// as the global runtime's pool is.
struct JobRecord {
    std::mutex mutex;
    std::uint64_t posted = 0;
    std::set<std::uint64_t> open;
};
struct JobRecords {
    std::mutex mutex;
    std::unordered_map<const BlockingPool*, std::shared_ptr<JobRecord>> pools;
};
JobRecords& job_records() {
    static auto* const records = new JobRecords;
    return *records;
}

std::shared_ptr<JobRecord> job_record(const BlockingPool* pool, bool create) {
    auto& records = job_records();
    std::lock_guard lock(records.mutex);
    auto it = records.pools.find(pool);
    if (it != records.pools.end()) return it->second;
    if (!create) return nullptr;
    return records.pools.emplace(pool, std::make_shared<JobRecord>()).first->second;
}

// Travels with the job: the job has ended once its ticket is destroyed.
class JobTicket {
public:
    explicit JobTicket(std::shared_ptr<JobRecord> record) : record_(std::move(record)) {
        std::lock_guard lock(record_->mutex);
        number_ = ++record_->posted;
        record_->open.insert(number_);
    }
    JobTicket(JobTicket&& other) noexcept
        : record_(std::move(other.record_)), number_(other.number_) {}
    JobTicket& operator=(JobTicket&&) = delete;
    ~JobTicket() {
        if (!record_) return;
        std::lock_guard lock(record_->mutex);
        record_->open.erase(number_);
    }

private:
    std::shared_ptr<JobRecord> record_;
    std::uint64_t number_ = 0;
};

// The ticket is declared first, so it goes last: the job has let go of what it held by then.
struct TicketedJob {
    JobTicket ticket;
    std::move_only_function<void()> job;
    void operator()() { job(); }
};
} // namespace

std::uint64_t blocking_jobs_posted_for_tests(const BlockingPool& pool) {
    const auto record = job_record(&pool, false);
    if (!record) return 0;
    std::lock_guard lock(record->mutex);
    return record->posted;
}

bool blocking_jobs_ended_for_tests(const BlockingPool& pool, std::uint64_t through) {
    const auto record = job_record(&pool, false);
    if (!record) return true;
    std::lock_guard lock(record->mutex);
    return record->open.empty() || *record->open.begin() > through;
}
#endif

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

BlockingPool::~BlockingPool() {
    stop();
    join();
    std::deque<State::Job> unrun;
    {
        std::lock_guard g(state_->mutex);
        unrun.swap(state_->queue);
    }
    // Destroyed unrun: a job's own destructor answers whoever waits for it.
#ifdef TOVALO_TEST_SEAMS
    unrun.clear();
    auto& records = job_records();
    std::lock_guard lock(records.mutex);
    records.pools.erase(this);
#endif
}

void BlockingPool::post_job(std::move_only_function<void()> job) {
#ifdef TOVALO_TEST_SEAMS
    if (t_home_pool && t_home_pool != this) {
        std::string from, to;
        {
            std::lock_guard lock(t_home_pool->state_->mutex);
            from = t_home_pool->state_->owner_name;
        }
        {
            std::lock_guard lock(state_->mutex);
            to = state_->owner_name;
        }
        std::fprintf(stderr,
                     "FATAL: a worker of %s posted a blocking job to the pool of %s; the job must run on the pool of "
                     "the runtime its caller runs on\n",
                     from.c_str(), to.c_str());
        std::fflush(stderr);
        std::abort();
    }
    job = TicketedJob{JobTicket(job_record(this, true)), std::move(job)};
#endif
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.stopped) {
        lock.unlock();
        return; // `job` is destroyed unrun, as a stopped pool does with every queued job
    }
    s.queue.push_back(std::move(job));
    if (s.idle > 0) {
        --s.idle;
        ++s.wakeups;
        lock.unlock();
        s.wake.notify_one();
        return;
    }
    if (s.alive >= s.options.max_threads) return; // a busy thread takes it when done
    auto me = s.threads.emplace(s.threads.end());
    try {
        // The new thread starts by taking the lock, so it sees itself in the list.
        *me = std::thread([self = state_, me] { State::run(self, me); });
    } catch (...) {
        s.threads.erase(me);
        if (s.alive > 0) return; // the threads alive will get to it
        State::Job unstarted = std::move(s.queue.back());
        s.queue.pop_back();
        lock.unlock();
        throw;
    }
    ++s.alive;
    s.peak = std::max(s.peak, s.alive);
}

void BlockingPool::stop() {
    {
        std::lock_guard g(state_->mutex);
        state_->stopped = true;
    }
    state_->wake.notify_all();
}

void BlockingPool::join() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Called from one of the pool's own jobs, the calling thread leaves on its own afterwards.
    const auto self = std::find_if(s.threads.begin(), s.threads.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    const std::size_t staying = self == s.threads.end() ? 0 : 1;
    s.changed.wait(lock, [&s, staying] { return s.stopped || (s.queue.empty() && s.busy == staying); });
    s.stopped = true;
    s.wake.notify_all();
    if (staying) self->detach();
    s.changed.wait(lock, [&s, staying] { return s.alive == staying; });
    std::thread last = std::move(s.retired);
    lock.unlock();
    if (last.joinable()) last.join();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard g(state_->mutex);
    return state_->alive;
}

std::size_t BlockingPool::idle_threads() const {
    std::lock_guard g(state_->mutex);
    return state_->idle;
}

bool BlockingPool::running_in_this_thread() const noexcept { return t_running_pool == state_.get(); }

#ifdef TOVALO_TEST_SEAMS
void BlockingPool::set_owner_name_for_tests(std::string name) {
    std::lock_guard lock(state_->mutex);
    state_->owner_name = std::move(name);
}

void BlockingPool::set_home_for_tests(BlockingPool* pool) noexcept { t_home_pool = pool; }
#endif

std::size_t BlockingPool::peak_threads() const {
    std::lock_guard g(state_->mutex);
    return state_->peak;
}

} // namespace tovalo::platform::async
