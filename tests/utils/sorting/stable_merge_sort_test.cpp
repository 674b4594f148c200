/*
 * Compares the merge sort with std::stable_sort for a proper ordering, then gives it comparators
 * that are no ordering at all. The standard sorts have undefined behaviour with those, while this
 * one must still finish and keep each element. Items carry their input position next to the key,
 * which makes swapped ties and lost or doubled elements visible.
 */
#include "utils/sorting/stable_merge_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tovalo::utils::sorting {
namespace {

using Item = std::pair<int, int>;  // key, input position

std::vector<Item> numbered(const std::vector<int>& keys) {
    std::vector<Item> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], static_cast<int>(i));
    return out;
}

TEST(StableMergeSort, MatchesStdStableSortForAnOrdering) {
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        std::vector<int> keys(rng() % 70);
        // Eight possible keys for up to 69 items give many ties. The comparator ignores the
        // position but the final comparison includes it, so swapped ties fail.
        for (auto& k : keys) k = static_cast<int>(rng() % 8);
        auto ours = numbered(keys);
        auto reference = ours;
        const auto by_key = [](const Item& a, const Item& b) { return a.first < b.first; };
        stable_merge_sort(ours, by_key);
        std::stable_sort(reference.begin(), reference.end(), by_key);
        EXPECT_EQ(ours, reference);
    }
}

TEST(StableMergeSort, CyclicComparatorEndsWithAPermutation) {
    // a < b, b < c, c < a: no order satisfies it, the sort must still finish.
    auto cyclic = [](const Item& x, const Item& y) { return (x.first + 1) % 3 == y.first; };
    for (const auto& keys : std::vector<std::vector<int>>{{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 0, 1, 2, 2, 1}}) {
        auto items = numbered(keys);
        stable_merge_sort(items, cyclic);
        // No result order is right for a cycle, so both sides are sorted and only their contents
        // compared.
        auto sorted_keys = keys;
        std::vector<int> got;
        for (const auto& item : items) got.push_back(item.first);
        std::sort(sorted_keys.begin(), sorted_keys.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, sorted_keys);
    }
}

TEST(StableMergeSort, RandomAnswersEndWithAPermutation) {
    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        // The keys are all zero, so the position alone tells the items apart.
        auto items = numbered(std::vector<int>(rng() % 300, 0));
        std::size_t comparisons = 0;
        stable_merge_sort(items, [&](const Item&, const Item&) {
            ++comparisons;
            return rng() % 2 == 0;
        });
        std::vector<int> positions;
        for (const auto& item : items) positions.push_back(item.second);
        std::sort(positions.begin(), positions.end());
        for (std::size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], static_cast<int>(i));
        // Near n = 299, log2 n is about 8.2, so ten calls per item leave some room while a
        // quadratic sort would go far over. Empty input allows no call at all.
        EXPECT_LE(comparisons, items.size() * 10);  // n log2 n for n < 300
    }
}

} // namespace
} // namespace tovalo::utils::sorting
