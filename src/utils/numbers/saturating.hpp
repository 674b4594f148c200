// Sums of sizes that stop at the largest value instead of wrapping.
#pragma once

#include <cstddef>
#include <limits>

namespace tovalo::utils::numbers {

constexpr std::size_t saturating_add(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

} // namespace tovalo::utils::numbers
