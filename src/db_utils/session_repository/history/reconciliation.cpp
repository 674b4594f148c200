/*
 * Brings task history entries into one agreed order and form, so that histories from several
 * devices can be compared and merged. validate_task_history_entries chains the steps: lower-case
 * the device ids, sort, drop neighbouring repeats, trim to the newest, then find the current entry
 * again. The order matters, since de-duplication relies on sorted neighbours and trimming relies
 * on the newest entries standing last.
 */
#include "db_utils/session_repository/history/reconciliation.hpp"

#include "utils/sorting/stable_merge_sort.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace tovalo::db_utils::history::reconciliation {

using models::TaskHistoryEntry;

namespace {

// The gap must exceed this for time to decide: entries of two devices 100 ms apart are ordered by
// device id, those 101 ms apart by time.
constexpr std::uint64_t kSameMomentMs = 100;

std::uint64_t distance(std::int64_t a, std::int64_t b) {
    // Unsigned wrap-around gives the exact distance of any two 64-bit values.
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

bool same_identity(const TaskHistoryEntry& a, const TaskHistoryEntry& b) {
    return a.value == b.value && a.timestamp_ms == b.timestamp_ms && a.sequence_number == b.sequence_number &&
           a.device_id == b.device_id;
}

} // namespace

std::int64_t clamp_task_index(std::int64_t index, std::size_t length) {
    // Without this, std::clamp would get an upper bound of -1 below its lower bound of 0, which is
    // undefined. Otherwise, with 3 entries, 7 becomes 2 and -1 becomes 0.
    if (length == 0) return 0;
    return std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(length) - 1);
}

void keep_newest_entries(std::vector<TaskHistoryEntry>& entries) {
    // The early return also keeps the subtraction below from reaching before begin().
    if (entries.size() <= kMaxTaskHistoryEntries) return;
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxTaskHistoryEntries));
}

std::weak_ordering compare_task_entries(const TaskHistoryEntry& a, const TaskHistoryEntry& b) {
    // An absent device id counts as an empty one here, so two entries without a device are ordered
    // by sequence number as if they came from one device.
    const std::string_view device_a = a.device_id ? std::string_view(*a.device_id) : std::string_view();
    const std::string_view device_b = b.device_id ? std::string_view(*b.device_id) : std::string_view();
    // Within one device the sequence number outranks the clock: number 4 stamped 2000 sorts before
    // number 5 stamped 1000.
    if (device_a == device_b && a.sequence_number != b.sequence_number) {
        return a.sequence_number <=> b.sequence_number;
    }
    if (distance(a.timestamp_ms, b.timestamp_ms) > kSameMomentMs) return a.timestamp_ms <=> b.timestamp_ms;
    // std::string_view compares bytes as unsigned values, a proper prefix first.
    const int bytes = device_a.compare(device_b);
    return bytes < 0 ? std::weak_ordering::less : bytes > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

void sort_task_entries(std::vector<TaskHistoryEntry>& entries) {
    // The comparison can form a cycle, which std::sort does not allow. Take device c at 0 ms, b at
    // 80 and a at 160: b sorts before c and a before b by device id, yet c sorts before a by time.
    utils::sorting::stable_merge_sort(entries, [](const TaskHistoryEntry& a, const TaskHistoryEntry& b) {
        return compare_task_entries(a, b) < 0;
    });
}

bool equal_task_entries(std::span<const TaskHistoryEntry> a, std::span<const TaskHistoryEntry> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_identity);
}

std::vector<TaskHistoryEntry> deduplicate_entries(std::vector<TaskHistoryEntry> entries) {
    std::vector<TaskHistoryEntry> kept;
    kept.reserve(entries.size());
    for (auto& entry : entries) {
        // Only the value counts, and the first of a run survives with its own time and device. A,
        // A, B, A becomes A, B, A, so returning to an earlier text stays in the history.
        if (!kept.empty() && kept.back().value == entry.value) continue;
        kept.push_back(std::move(entry));
    }
    return kept;
}

void lower_case_device_ids(std::vector<TaskHistoryEntry>& entries) {
    for (auto& entry : entries) {
        if (entry.device_id) entry.device_id = utils::text::to_lower(*entry.device_id);
    }
}

ValidatedTaskHistory validate_task_history_entries(std::vector<TaskHistoryEntry> entries, std::int64_t current_index) {
    if (entries.empty()) return {};
    lower_case_device_ids(entries);
    // A copy, because the steps below reorder and move the entries. It is taken after lower-casing
    // so that same_identity can still match it.
    const TaskHistoryEntry current = entries[static_cast<std::size_t>(clamp_task_index(current_index, entries.size()))];

    sort_task_entries(entries);
    const std::size_t sorted_length = entries.size();
    entries = deduplicate_entries(std::move(entries));
    const std::size_t deduplicated_length = entries.size();
    keep_newest_entries(entries);

    // The current entry may have been dropped as a repeat or trimmed, and then the old index is
    // clamped to the new length. If two entries with the same text shrink to the first and the
    // index was 1, it becomes 0.
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const TaskHistoryEntry& e) { return same_identity(e, current); });
    const std::int64_t new_index = found != entries.end() ? static_cast<std::int64_t>(found - entries.begin())
                                                          : clamp_task_index(current_index, entries.size());

    std::string changes;
    const auto note = [&changes](std::string change) {
        if (!changes.empty()) changes += ", ";
        changes += change;
    };
    if (sorted_length != deduplicated_length) {
        note(fmt::format("Deduplicated {} -> {} entries", sorted_length, deduplicated_length));
    }
    if (deduplicated_length != entries.size()) {
        note(fmt::format("Trimmed {} -> {} entries", deduplicated_length, entries.size()));
    }
    // This also reports an index that changed merely because sorting moved the current entry.
    if (current_index != new_index) note(fmt::format("Clamped index {} -> {}", current_index, new_index));
    if (!changes.empty()) {
        fmt::print(stderr, "[REPAIR] Task history state repaired: {}\n", changes);
        std::fflush(stderr);
    }
    return {std::move(entries), new_index};
}

} // namespace tovalo::db_utils::history::reconciliation
