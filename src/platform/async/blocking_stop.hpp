// The stop of one job on the blocking pool. A job's coroutine can be
// cancelled while the job runs (a caller's time limit passed, the call was
// dropped), and a thread cannot be: without a stop, a job that waits for a
// child holds its pool thread until the child's own limit, long after anyone
// wants its result. spawn_blocking requests the stop when its awaiter leaves
// without the answer, and the job's thread sees it through
// current_blocking_stop(); a child run that is to end with its caller
// (Command::ends_with_caller) is then killed.
#pragma once

#include <atomic>
#include <mutex>

namespace tovalo::platform::async {

class BlockingStop {
public:
    BlockingStop() = default;
    ~BlockingStop();
    BlockingStop(const BlockingStop&) = delete;
    BlockingStop& operator=(const BlockingStop&) = delete;

    // From any thread, any number of times.
    void request() noexcept;
    bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
    // A descriptor that polls readable once the stop is requested (already
    // readable if it was), made on first use: most jobs never wait on a child
    // and never pay for one. -1 when the system refuses one; requested() still tells.
    int fd();

private:
    std::mutex mutex_;
    std::atomic<bool> requested_{false};
    int fd_ = -1;
};

// The stop of the job the calling thread runs now; null on a thread that runs
// none.
BlockingStop* current_blocking_stop() noexcept;

// Makes `stop` the calling thread's current one while it lives.
class ScopedBlockingStop {
public:
    explicit ScopedBlockingStop(BlockingStop* stop) noexcept;
    ~ScopedBlockingStop();
    ScopedBlockingStop(const ScopedBlockingStop&) = delete;
    ScopedBlockingStop& operator=(const ScopedBlockingStop&) = delete;

private:
    BlockingStop* previous_;
};

} // namespace tovalo::platform::async
