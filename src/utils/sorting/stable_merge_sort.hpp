// A stable sort that needs no more of its comparator than an answer per pair.
// std::sort and std::stable_sort are undefined for a comparator that is not a
// strict weak ordering (one whose "less" runs in a cycle); this bottom-up merge
// sort always ends after O(n log n) comparisons and returns a permutation of
// its input, whatever the comparator answers. For a strict weak ordering the
// result is the usual stable order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tovalo::utils::sorting {

// `less(a, b)` true when `a` must come before `b`. The right element of a merge
// goes first only when it is less than the left one, so equal elements keep
// their input order.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
    const std::size_t n = items.size();
    if (n < 2) return;
    std::vector<T> buffer;
    buffer.reserve(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        buffer.clear();
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t i = lo;
            std::size_t j = mid;
            while (i < mid && j < hi) {
                if (less(items[j], items[i])) buffer.push_back(std::move(items[j++]));
                else buffer.push_back(std::move(items[i++]));
            }
            while (i < mid) buffer.push_back(std::move(items[i++]));
            while (j < hi) buffer.push_back(std::move(items[j++]));
        }
        items.swap(buffer);
    }
}

} // namespace tovalo::utils::sorting
