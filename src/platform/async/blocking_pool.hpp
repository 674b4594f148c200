// The runtime's pool for blocking work. Its threads start when work arrives
// and leave after a while without any, up to a bound: an idle program keeps
// none of them, while a burst of slow calls (a directory scan beside a
// keyring read beside a git run) still runs side by side. Jobs start in the
// order they were posted, as on Asio's thread_pool; a stopped pool starts none
// of the jobs still queued and destroys them with itself.
//
// It is an Asio execution context: `asio::post(pool, fn)` runs `fn` on it.
#pragma once

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tovalo::platform::async {

class BlockingPool : public boost::asio::execution_context {
public:
    struct Options {
        // At most this many threads at once (0 counts as 1); work beyond them waits its turn.
        unsigned max_threads = 1;
        // A thread that has found no work for this long ends.
        std::chrono::milliseconds keep_alive = std::chrono::seconds(5);
        // The threads' name as the system shows it (at most 15 bytes are kept).
        std::string thread_name = "tovalo-blocking";
    };

    class executor_type {
    public:
        explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

        template <class F>
        void execute(F&& f) const {
            pool_->post_job(std::move_only_function<void()>(std::forward<F>(f)));
        }

        // Whether the calling thread is one of the pool's own.
        bool running_in_this_thread() const noexcept { return pool_->running_in_this_thread(); }

        BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
        static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }
        executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

        friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
        friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

    private:
        BlockingPool* pool_;
    };

    explicit BlockingPool(Options options);
    ~BlockingPool(); // stops the pool, joins its threads and destroys the jobs it never started
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    executor_type get_executor() noexcept { return executor_type(*this); }
    executor_type executor() noexcept { return get_executor(); }

    // Starts no further job; the threads end once their current job returns.
    void stop();
    // Waits until every thread has ended. Without stop() first it waits for the
    // queue to run empty.
    void join();

    // The threads alive now, those of them waiting for work, and the most
    // that were ever alive at once.
    std::size_t threads() const;
    std::size_t idle_threads() const;
    std::size_t peak_threads() const;
    // Whether the calling thread is one of this pool's threads.
    bool running_in_this_thread() const noexcept;

#ifdef TOVALO_TEST_SEAMS
    // The name a fault report gives the runtime that owns this pool.
    void set_owner_name_for_tests(std::string name);
    // Makes the calling thread a worker of the runtime that owns `pool` (null:
    // of none). A job that such a thread posts to another runtime's pool then
    // aborts the test: its result goes back to the poster's runtime, which the
    // other pool's end does not wait for.
    static void set_home_for_tests(BlockingPool* pool) noexcept;
#endif

private:
    void post_job(std::move_only_function<void()> job);

    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovalo::platform::async
