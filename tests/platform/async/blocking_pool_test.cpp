/*
 * Exercises a thread pool for blocking calls, alone and as part of the runtime: how it grows,
 * reuses and gives up threads, and what happens to jobs that throw or are still queued at a stop.
 * Jobs report back through promises, atomics and a helper that holds them until the test lets go.
 * Because each held job occupies a thread, the tests can compare thread counts exactly. Conditions
 * that become true on another thread are polled with eventually, not read once.
 */
#include "platform/async/blocking_pool.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tovalo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// With the default keep-alive of 30 seconds an idle thread is expected to outlast a test; the test
// about leaving threads passes 20ms instead.
BlockingPool::Options pool_options(unsigned max_threads, std::chrono::milliseconds keep_alive = 30s) {
    BlockingPool::Options o;
    o.max_threads = max_threads;
    o.keep_alive = keep_alive;
    return o;
}

// Linux lists one entry per thread of the process in this directory. The count covers threads
// outside the pools too, so it is only useful as a difference between two moments.
std::size_t process_threads() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Jobs that each wait until the test lets them all go.
class HeldJobs {
public:
    // The job keeps a pointer to this object, so a test has to see its jobs finish before the
    // object goes out of scope.
    void post(BlockingPool& pool, int id) {
        boost::asio::post(pool, [this, id] {
            {
                // The id is recorded before the job blocks, so started() counts jobs that really
                // hold a thread. The lock ends with this block; held across the wait below, it
                // would keep other jobs from recording theirs.
                std::lock_guard g(mutex_);
                started_.push_back(id);
            }
            released_.wait();
            ++finished_;
        });
    }
    std::size_t started() {
        std::lock_guard g(mutex_);
        return started_.size();
    }
    std::vector<int> order() {
        std::lock_guard g(mutex_);
        return started_;
    }
    // Works once per object, as a second set_value on the same promise throws. One call is enough:
    // it frees the waiting jobs, and jobs that start later pass straight through the wait.
    void release() { release_.set_value(); }
    int finished() const { return finished_.load(); }

private:
    std::mutex mutex_;
    std::vector<int> started_;
    std::promise<void> release_;
    // Must stay below release_, because members are initialized in declaration order and this one
    // takes its future from that promise.
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<int> finished_{0};
};

TEST(BlockingPool, StartsThreadsAsWorkComesUpToItsBound) {
    struct Case {
        unsigned bound;
        int jobs;
        std::size_t threads;
    };
    // With a bound of 4, two jobs start 2 threads and twelve jobs start 4, leaving 8 jobs queued.
    // With a bound of 1, five jobs share one thread.
    for (const auto& c : {Case{4, 2, 2}, Case{4, 4, 4}, Case{4, 12, 4}, Case{1, 5, 1}}) {
        SCOPED_TRACE(::testing::Message() << "bound " << c.bound << ", jobs " << c.jobs);
        BlockingPool pool(pool_options(c.bound));
        EXPECT_EQ(pool.threads(), 0u) << "an unused pool holds no thread";
        HeldJobs held;
        for (int i = 0; i < c.jobs; ++i) held.post(pool, i);
        // The started jobs all block, so no thread comes free for a queued job. The count
        // therefore settles at the number of threads the pool is willing to start.
        ASSERT_TRUE(eventually([&] { return held.started() == c.threads; }));
        EXPECT_EQ(pool.threads(), c.threads);
        held.release();
        ASSERT_TRUE(eventually([&] { return held.finished() == c.jobs; }));
        // Read after the queued jobs have run as well, so that a thread started late for one of
        // them would show.
        EXPECT_EQ(pool.peak_threads(), c.threads);
        if (c.bound == 1) {
            // One thread starts the jobs in the order they were posted.
            std::vector<int> expected(static_cast<std::size_t>(c.jobs));
            for (int i = 0; i < c.jobs; ++i) expected[static_cast<std::size_t>(i)] = i;
            EXPECT_EQ(held.order(), expected);
        }
    }
}

TEST(BlockingPool, AnIdleThreadTakesTheNextJobInsteadOfANewThread) {
    BlockingPool pool(pool_options(8));
    for (int i = 0; i < 20; ++i) {
        std::promise<void> done;
        boost::asio::post(pool, [&done] { done.set_value(); });
        done.get_future().wait();
        // The future becomes ready while the job is still on its thread. Without waiting for the
        // thread to turn idle, the next post could find none idle and start a second one, and the
        // peak would no longer be 1.
        ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
    }
    EXPECT_EQ(pool.peak_threads(), 1u);
}

TEST(BlockingPool, ThreadsLeaveAfterTheirKeepAliveAndComeBackForNewWork) {
    BlockingPool pool(pool_options(4, 20ms));
    HeldJobs held;
    for (int i = 0; i < 3; ++i) held.post(pool, i);
    ASSERT_TRUE(eventually([&] { return held.started() == 3; }));
    held.release();
    // The count falls to 0 only when the three jobs have ended and their threads have been idle
    // past the 20ms. The job posted next then needs a new thread.
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads stay";
    std::promise<int> later;
    boost::asio::post(pool, [&later] { later.set_value(7); });
    EXPECT_EQ(later.get_future().get(), 7);
}

TEST(BlockingPool, AFailingJobIsLoggedAndTheThreadGoesOn) {
    // Capturing starts before the failing job is posted, so that its log line cannot slip by.
    platform::log::capture_start();
    BlockingPool pool(pool_options(1));
    boost::asio::post(pool, [] { throw std::runtime_error("disk on fire"); });
    // The pool has a single thread, so this job gets its turn only after the first one has thrown.
    // Once its future is ready, the thread has survived the exception and the log can be read.
    std::promise<void> next;
    boost::asio::post(pool, [&next] { next.set_value(); });
    next.get_future().wait();
    EXPECT_NE(platform::log::capture_take().find("a blocking job failed: disk on fire"), std::string::npos);
}

TEST(BlockingPool, AStoppedPoolDestroysItsQueuedJobsUnrun) {
    auto token = std::make_shared<int>(0);
    // Observes the queued job without keeping it alive. The token is moved into that job below, so
    // the pointer expires exactly when the job itself is destroyed.
    const std::weak_ptr<int> kept = token;
    std::atomic<bool> ran{false};
    {
        BlockingPool pool(pool_options(1));
        HeldJobs held;
        held.post(pool, 0);
        ASSERT_TRUE(eventually([&] { return held.started() == 1; }));
        boost::asio::post(pool, [token = std::move(token), &ran] { ran = true; });
        // The order matters. Stopping while the only thread is held keeps the second job from
        // starting; releasing then lets the first job end, without which join would wait for it
        // forever.
        pool.stop();
        held.release();
        pool.join();
        EXPECT_FALSE(kept.expired()) << "a queued job is kept until the pool goes";
        // A job posted to a stopped pool is dropped at once.
        auto late = std::make_shared<int>(0);
        const std::weak_ptr<int> late_kept = late;
        boost::asio::post(pool, [late = std::move(late)] {});
        EXPECT_TRUE(late_kept.expired());
    }
    EXPECT_TRUE(kept.expired());
    EXPECT_FALSE(ran.load());
}

TEST(BlockingPool, JoinFromOneOfItsOwnJobsReturns) {
    auto pool = std::make_unique<BlockingPool>(pool_options(2));
    std::promise<void> joined;
    boost::asio::post(*pool, [&pool, &joined] {
        // This runs on one of the threads that join waits for, so a join that included its own
        // caller would never return. The bounded wait below reports such a hang as a failure.
        pool->stop();
        pool->join();
        joined.set_value();
    });
    EXPECT_EQ(joined.get_future().wait_for(testing::kHangGuard), std::future_status::ready);
    pool.reset();
}

// Code that must not run on a runtime worker asks its executor where it runs,
// as on Asio's thread_pool: only the pool's own threads answer yes.
TEST(BlockingPool, TellsItsOwnThreadsFromOthers) {
    BlockingPool pool(pool_options(2));
    BlockingPool other(pool_options(1));
    EXPECT_FALSE(pool.get_executor().running_in_this_thread());
    struct Seen {
        // Both defaults are the opposite of what is expected, so neither check can pass on a value
        // the job did not set.
        bool own = false;
        bool others = true;
    };
    std::promise<Seen> seen;
    boost::asio::post(pool, [&] { seen.set_value({pool.running_in_this_thread(), other.running_in_this_thread()}); });
    const auto in_job = seen.get_future().get();
    EXPECT_TRUE(in_job.own);
    EXPECT_FALSE(in_job.others);
    std::promise<bool> from_other;
    // Asks from a thread of the second pool: being on some pool's thread is not enough, it has to
    // be this pool's.
    boost::asio::post(other, [&] { from_other.set_value(pool.get_executor().running_in_this_thread()); });
    EXPECT_FALSE(from_other.get_future().get());
}

// The program's runtime starts a few workers whatever the number of cores,
// and no blocking thread before blocking work comes.
TEST(Runtime, StartsItsDefaultWorkersAndNoBlockingThreadUntilBlockingWorkComes) {
    const auto before = static_cast<long>(process_threads());
    Runtime rt(Runtime::Options{.worker_threads = 0, .blocking_threads = 0, .clock = nullptr});
    // Signed arithmetic, because a thread left over from earlier work may end between the two
    // counts and make the difference negative.
    const long started = static_cast<long>(process_threads()) - before;
    EXPECT_LE(started, static_cast<long>(Runtime::kDefaultWorkerThreads));
    EXPECT_EQ(rt.blocking_pool().threads(), 0u);
    EXPECT_EQ(run(rt, spawn_blocking(rt, [] { return 5; })), 5);
    EXPECT_EQ(rt.blocking_pool().threads(), 1u);
}

// A blocking call that waits for other blocking calls finishes while the
// pool has room for all of them.
TEST(Runtime, BlockingCallsThatWaitForEachOtherAllFindAThread) {
    Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 0, .clock = nullptr});
    constexpr int kWaiting = 16;
    // Opens only when 16 calls are inside at the same time. A pool with room for 15 would leave
    // those 15 blocked and the last one queued.
    std::latch all_in(kWaiting);
    std::atomic<int> arrived{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kWaiting; ++i) {
        boost::asio::post(rt.blocking_pool(), [&] {
            ++arrived;
            all_in.arrive_and_wait();
            ++done;
        });
    }
    const bool all_done = eventually([&] { return done.load() == kWaiting; });
    EXPECT_TRUE(all_done) << arrived.load() << " of " << kWaiting << " calls found a thread";
    // Lets the calls that did start go, so that the runtime can end.
    if (!all_done) all_in.count_down(kWaiting - arrived.load());
    // The jobs hold references to the latch and the counters in this function, so the test must
    // not return before the last job is done with them.
    ASSERT_TRUE(eventually([&] { return done.load() == kWaiting; }));
}

} // namespace
} // namespace tovalo::platform::async
