#include "db_utils/session_repository/history/reconciliation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tovalo::db_utils::history::reconciliation {
namespace {

using models::TaskHistoryEntry;

TaskHistoryEntry entry(std::string value, std::int64_t ts, std::optional<std::string> device = std::nullopt,
                       std::int64_t seq = 0) {
    return TaskHistoryEntry{std::move(value), ts, std::move(device), std::nullopt, seq, 1};
}

std::vector<std::string> values(const std::vector<TaskHistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.value);
    return out;
}

// Runs the validation and returns what it wrote to standard error.
std::string validate_capturing(std::vector<TaskHistoryEntry> entries, std::int64_t index, ValidatedTaskHistory& out) {
    ::testing::internal::CaptureStderr();
    out = validate_task_history_entries(std::move(entries), index);
    return ::testing::internal::GetCapturedStderr();
}

TEST(TaskHistoryOrdering, Rules) {
    struct Case {
        const char* name;
        TaskHistoryEntry a;
        TaskHistoryEntry b;
        std::weak_ordering expected;
    };
    const Case cases[] = {
        {"one device: sequence beats a later time", entry("x", 5000, "d", 3), entry("y", 1000, "d", 5),
         std::weak_ordering::less},
        {"one device, same sequence: time", entry("x", 1000, "d", 3), entry("y", 1200, "d", 3),
         std::weak_ordering::less},
        {"devices 100 ms apart: device text", entry("x", 1000, "b"), entry("y", 1100, "a"),
         std::weak_ordering::greater},
        {"devices 101 ms apart: time", entry("x", 1000, "b"), entry("y", 1101, "a"), std::weak_ordering::less},
        {"no device before a named one in the window", entry("x", 1050, std::nullopt, 1), entry("y", 1000, "a", 2),
         std::weak_ordering::less},
        {"no device orders like an empty one", entry("x", 1000, std::nullopt, 4), entry("y", 1000, "", 4),
         std::weak_ordering::equivalent},
        {"proper prefix first", entry("x", 1000, "ab"), entry("y", 1000, "a"), std::weak_ordering::greater},
        {"bytes compare unsigned", entry("x", 1000, "\xC3\xA9"), entry("y", 1000, "z"), std::weak_ordering::greater},
        {"extreme times do not overflow", entry("x", INT64_MIN, "a"), entry("y", INT64_MAX, "b"),
         std::weak_ordering::less},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_task_entries(c.a, c.b), c.expected) << c.name;
}

TEST(TaskHistoryOrdering, CycleAcrossDevicesSortsIntoAPermutation) {
    // a~b and b~c within 100 ms, a and c further apart, devices in reverse time order.
    const std::vector<TaskHistoryEntry> cycle = {entry("a", 1000, "c"), entry("b", 1060, "b"), entry("c", 1120, "a")};
    EXPECT_TRUE(compare_task_entries(cycle[0], cycle[2]) < 0);
    EXPECT_TRUE(compare_task_entries(cycle[2], cycle[1]) < 0);
    EXPECT_TRUE(compare_task_entries(cycle[1], cycle[0]) < 0);
    std::vector<int> order = {0, 1, 2};
    do {
        std::vector<TaskHistoryEntry> input;
        for (int i : order) input.push_back(cycle[static_cast<std::size_t>(i)]);
        sort_task_entries(input);
        auto got = values(input);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(TaskHistoryOrdering, RandomCrowdedInputsSortIntoPermutations) {
    std::mt19937 rng(11);
    const char* devices[] = {"a", "b", "c", ""};
    for (int round = 0; round < 200; ++round) {
        std::vector<TaskHistoryEntry> input;
        const std::size_t n = rng() % 60;
        for (std::size_t i = 0; i < n; ++i) {
            input.push_back(entry(std::to_string(i), 1000 + static_cast<std::int64_t>(rng() % 400),
                                  std::string(devices[rng() % 4]), static_cast<std::int64_t>(rng() % 5)));
        }
        auto sorted = input;
        sort_task_entries(sorted);
        auto a = values(input);
        auto b = values(sorted);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        ASSERT_EQ(a, b);
    }
}

TEST(TaskHistoryEquality, ComparesIdentityOnly) {
    const std::vector<TaskHistoryEntry> base = {entry("a", 1, "d", 1)};
    auto other = base;
    other[0].op_type = "undo";
    other[0].version = 9;
    EXPECT_TRUE(equal_task_entries(base, other));
    const std::vector<TaskHistoryEntry> absent = {entry("a", 1, std::nullopt, 1)};
    const std::vector<TaskHistoryEntry> empty = {entry("a", 1, "", 1)};
    EXPECT_FALSE(equal_task_entries(absent, empty));
    EXPECT_FALSE(equal_task_entries(base, {}));
    for (auto change : {+[](TaskHistoryEntry& e) { e.value = "b"; }, +[](TaskHistoryEntry& e) { e.timestamp_ms = 2; },
                        +[](TaskHistoryEntry& e) { e.sequence_number = 2; },
                        +[](TaskHistoryEntry& e) { e.device_id = "D"; }}) {
        auto changed = base;
        change(changed[0]);
        EXPECT_FALSE(equal_task_entries(base, changed));
    }
}

TEST(TaskHistoryDeduplication, CollapsesAdjacentRepeatsOnly) {
    auto kept = deduplicate_entries({entry("x", 1, "first"), entry("x", 2), entry("y", 3), entry("x", 4)});
    EXPECT_EQ(values(kept), (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_EQ(kept[0].device_id, "first");
}

TEST(TaskHistoryValidation, EmptyListGivesIndexZeroSilently) {
    ValidatedTaskHistory got;
    EXPECT_EQ(validate_capturing({}, 7, got), "");
    EXPECT_TRUE(got.entries.empty());
    EXPECT_EQ(got.current_index, 0);
}

TEST(TaskHistoryValidation, LowerCasesDevicesIntoOneDevice) {
    ValidatedTaskHistory got;
    // One device once lower-cased, so sequence numbers order them despite the times.
    validate_capturing({entry("late", 1000, "PHONE", 5), entry("early", 9000, "phone", 3)}, 0, got);
    EXPECT_EQ(values(got.entries), (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(got.entries[0].device_id, "phone");
    EXPECT_EQ(got.entries[1].device_id, "phone");
    EXPECT_EQ(got.current_index, 1);
}

TEST(TaskHistoryValidation, ReportsDeduplication) {
    ValidatedTaskHistory got;
    const auto err = validate_capturing({entry("x", 1000), entry("x", 2000), entry("x", 3000)}, 0, got);
    EXPECT_EQ(err, "[REPAIR] Task history state repaired: Deduplicated 3 -> 1 entries\n");
    EXPECT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].timestamp_ms, 1000);
    EXPECT_EQ(got.current_index, 0);
}

TEST(TaskHistoryValidation, TrimsToTheNewestTwoHundred) {
    std::vector<TaskHistoryEntry> many;
    for (int i = 0; i < 250; ++i) many.push_back(entry("v" + std::to_string(i), 1000 + i * 1000));
    ValidatedTaskHistory got;
    auto err = validate_capturing(many, 10, got);
    EXPECT_EQ(err, "[REPAIR] Task history state repaired: Trimmed 250 -> 200 entries\n");
    EXPECT_EQ(got.entries.front().value, "v50");
    EXPECT_EQ(got.entries.back().value, "v249");
    EXPECT_EQ(got.current_index, 10);  // the current entry was dropped: the given index, clamped

    err = validate_capturing(many, 240, got);
    EXPECT_EQ(err, "[REPAIR] Task history state repaired: Trimmed 250 -> 200 entries, Clamped index 240 -> 190\n");
    EXPECT_EQ(got.current_index, 190);

    err = validate_capturing(many, 5000, got);
    EXPECT_EQ(got.current_index, 199);
    EXPECT_NE(err.find("Clamped index 5000 -> 199"), std::string::npos) << err;
}

TEST(TaskHistoryValidation, CurrentEntryFollowsSorting) {
    std::vector<TaskHistoryEntry> input = {entry("a", 1000), entry("c", 5000), entry("d", 7000), entry("b", 3000)};
    ValidatedTaskHistory got;
    const auto err = validate_capturing(input, 3, got);
    EXPECT_EQ(values(got.entries), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(got.current_index, 1);
    EXPECT_EQ(err, "[REPAIR] Task history state repaired: Clamped index 3 -> 1\n");

    // A negative index names the first entry before sorting.
    validate_capturing(input, -4, got);
    EXPECT_EQ(got.current_index, 0);
    input[0].timestamp_ms = 9000;
    validate_capturing(input, -4, got);
    EXPECT_EQ(got.entries[static_cast<std::size_t>(got.current_index)].value, "a");
}

} // namespace
} // namespace tovalo::db_utils::history::reconciliation
