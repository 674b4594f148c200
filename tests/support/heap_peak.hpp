// The most heap memory a piece of work holds at once, in bytes, for tests that
// bound what an algorithm keeps: counted from the allocator's own report of
// every allocation and free that the calling thread makes while the work
// runs (the test build runs under AddressSanitizer, whose allocator reports
// them), so neither other threads nor the allocator's caches move it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace tovalo::testing {

// Nothing when the build has no allocator that reports (a build without
// AddressSanitizer).
std::optional<std::size_t> peak_heap_bytes_of(const std::function<void()>& work);

} // namespace tovalo::testing
