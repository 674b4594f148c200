// Ordering, comparison, de-duplication and validation of task-description
// history entries. Pure functions over values: no state, any thread.
//
// The ordering keeps one device's edits in sequence order and otherwise goes by
// time, except that edits of different devices less than 100 ms apart are
// ordered by device id, since clocks of two devices cannot settle them. Within
// that window the ordering is not transitive, so sorting uses a merge sort that
// tolerates cycles.
#pragma once

#include "models/task_history.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovalo::db_utils::history::reconciliation {

// At most this many entries survive validation and merging: the ones that sort last.
inline constexpr std::size_t kMaxTaskHistoryEntries = 200;

std::weak_ordering compare_task_entries(const models::TaskHistoryEntry& a, const models::TaskHistoryEntry& b);
// Stable; completes for any input, cycles included.
void sort_task_entries(std::vector<models::TaskHistoryEntry>& entries);
// Same length, and per position equal value, time, sequence number and device
// id (absent differs from empty here). The operation label and the entry's own
// version do not count.
bool equal_task_entries(std::span<const models::TaskHistoryEntry> a, std::span<const models::TaskHistoryEntry> b);
// Drops every entry whose value repeats the value of the entry kept before it.
std::vector<models::TaskHistoryEntry> deduplicate_entries(std::vector<models::TaskHistoryEntry> entries);
// The index limited to 0 .. length - 1; 0 for no entries.
std::int64_t clamp_task_index(std::int64_t index, std::size_t length);
// Drops all but the last kMaxTaskHistoryEntries entries.
void keep_newest_entries(std::vector<models::TaskHistoryEntry>& entries);
// Every present device id in its Unicode lower-case form.
void lower_case_device_ids(std::vector<models::TaskHistoryEntry>& entries);

struct ValidatedTaskHistory {
    std::vector<models::TaskHistoryEntry> entries;
    std::int64_t current_index = 0;
};

// Lower-cases device ids, sorts, de-duplicates and keeps the last 200, keeping
// the entry that `current_index` named current where it survives. What it
// changed goes to standard error as one "[REPAIR] ..." line.
ValidatedTaskHistory validate_task_history_entries(std::vector<models::TaskHistoryEntry> entries,
                                                   std::int64_t current_index);

} // namespace tovalo::db_utils::history::reconciliation
