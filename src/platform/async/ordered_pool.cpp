/*
 * Threads share one atomic counter and each takes the next index from it, so a slow item holds up
 * only its own thread.
 */
#include "platform/async/ordered_pool.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace tovalo::platform::async {

std::size_t default_pool_width() {
    // hardware_concurrency() may return 0 when the number is unknown; that becomes 2.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

void run_indexed(std::size_t count, std::size_t max_workers, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                job(i);
            } catch (...) {
                // Nothing may leave a worker thread: std::thread would terminate the process.
            }
        }
    };
    // The caller is not counted: 3 items and 8 workers give 2 helpers; 0 items give 0, without
    // unsigned wrap-around.
    const std::size_t helpers = std::min(count, std::max<std::size_t>(max_workers, 1)) - (count > 0 ? 1 : 0);
    std::vector<std::thread> threads;
    // Reserved before any thread starts: a reallocation failing later would destroy joinable
    // threads, which terminates the process.
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // out of threads: fewer workers share the items
        }
    }
    drain();
    // The helpers use this frame's counter and `job` by reference, so they must end before it
    // returns.
    for (auto& thread : threads) thread.join();
}

} // namespace tovalo::platform::async
