// Blocking work over a list on a bounded set of threads of its own, for
// callers that may block (a blocking-pool job, a thread of their own). The
// results come back in input order, as if the items had been done one by one;
// the bound keeps a list of thousands of items from exhausting the process's
// threads. Not for runtime workers: the calling thread waits for every item.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace tovalo::platform::async {

// The machine's hardware threads, at least 2 and at most 16.
std::size_t default_pool_width();

// Calls job(i) once for every i in [0, count) on at most `max_workers` threads
// (the calling thread is one of them; 0 counts as 1) and returns when every
// call has ended. A thread that cannot be started leaves its share to the
// others. An exception escaping `job` is swallowed.
void run_indexed(std::size_t count, std::size_t max_workers, const std::function<void(std::size_t)>& job);

// results[i] is work(items[i]), or nothing where that call threw.
template <class T, class F>
auto map_in_order(std::span<const T> items, F&& work, std::size_t max_workers = default_pool_width())
    -> std::vector<std::optional<std::invoke_result_t<F&, const T&>>> {
    std::vector<std::optional<std::invoke_result_t<F&, const T&>>> results(items.size());
    run_indexed(items.size(), max_workers, [&](std::size_t i) {
        try {
            results[i].emplace(work(items[i]));
        } catch (...) {
            // The item contributes nothing; the others go on.
        }
    });
    return results;
}

} // namespace tovalo::platform::async
