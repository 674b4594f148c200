/*
 * Measures how far the calling thread's heap use rises above its starting level while a function
 * runs, by means of AddressSanitizer's allocation hooks. In builds without that sanitizer the
 * function is just run and no figure is returned. What other threads allocate is not counted.
 */
#include "support/heap_peak.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVALO_HEAP_PEAK_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOVALO_HEAP_PEAK_HOOKS 1
#endif

#ifdef TOVALO_HEAP_PEAK_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace tovalo::testing {

#ifdef TOVALO_HEAP_PEAK_HOOKS
namespace {

// The counts of the thread that measures; the hooks run on every thread.
struct HeapCount {
    bool active = false;
    // Signed because the work may free blocks from before the measurement: freeing 100 bytes and
    // then allocating 60 leaves held at -40 and peak at 0.
    std::int64_t held = 0;
    std::int64_t peak = 0;
};
thread_local HeapCount t_heap_count;

void on_allocated(const volatile void*, std::size_t size) {
    HeapCount& count = t_heap_count;
    if (!count.active) return;
    count.held += static_cast<std::int64_t>(size);
    count.peak = std::max(count.peak, count.held);
}

void on_freed(const volatile void* pointer) {
    HeapCount& count = t_heap_count;
    if (!count.active || pointer == nullptr) return;
    // The hook runs before the block is released, so its size can still be asked for.
    count.held -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
}

} // namespace

std::optional<std::size_t> peak_heap_bytes_of(const std::function<void()>& work) {
    static std::once_flag installed;
    static bool hooked = false;
    // Installed only once, since the hooks stay in place and a second pair would count each block
    // twice.
    std::call_once(installed, [] { hooked = __sanitizer_install_malloc_and_free_hooks(on_allocated, on_freed) != 0; });
    if (!hooked) return std::nullopt;
    t_heap_count = HeapCount{true, 0, 0};
    work();
    t_heap_count.active = false;
    return static_cast<std::size_t>(t_heap_count.peak);
}
#else
std::optional<std::size_t> peak_heap_bytes_of(const std::function<void()>& work) {
    work();
    return std::nullopt;
}
#endif

} // namespace tovalo::testing
