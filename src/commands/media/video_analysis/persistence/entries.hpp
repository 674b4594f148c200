// The per-session list of screen-recording analyses the page keeps while the
// process runs: at most 32 entries a session, in time stamp order, one entry
// per id and per run. Held only in memory; every list is empty after a restart.
#pragma once

#include "error/app_error.hpp"
#include "utils/threads/poisonable_mutex.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::media::video_analysis::persistence {

struct WorkspaceVideoAnalysisEntry {
    std::string id;
    std::string run_id;
    std::string session_id;
    std::string video_path;
    std::string prompt;
    float framerate = 0;
    std::int64_t timestamp = 0;
    std::string status; // "queued", "completed" or "failed"
    std::optional<std::string> analysis;
    std::optional<bool> delivered_to_composer;
    std::optional<std::string> error_message;
    bool operator==(const WorkspaceVideoAnalysisEntry&) const = default;
};

// The object form (optional members absent or null; unknown keys ignored) or
// the eleven values as an array in field order. JsonError on a missing
// required member or a value of the wrong type.
Result<WorkspaceVideoAnalysisEntry> read_workspace_video_analysis_entry(const nlohmann::json& value);
// JSON text in field order; an optional member only when it has a value.
std::string to_json_text(const WorkspaceVideoAnalysisEntry& entry);
std::string to_json_text(const std::vector<WorkspaceVideoAnalysisEntry>& entries);

inline constexpr std::size_t kMaxEntriesPerSession = 32;

// VALIDATION_ERROR, checked in this order: "Session id is required.", "Video
// analysis entry requires id and run id.", "Video analysis entry session
// mismatch." (the entry's own id is compared untrimmed), "Unsupported video
// analysis status.".
Result<void> validate_entry(std::string_view session_id, const WorkspaceVideoAnalysisEntry& entry);

// The store: one lock around a map from session id to its list. A holder that
// fails while holding the lock breaks it for the rest of the process; save,
// remove and load then answer INTERNAL_ERROR "Video analysis state lock
// poisoned", while clearing a session still goes ahead.
class WorkspaceVideoAnalysisEntries {
public:
    // The trimmed id's list; [] for a blank id (the lock is not taken) or an unknown one.
    Result<std::vector<WorkspaceVideoAnalysisEntry>> load(std::string_view session_id);
    // Validates, replaces entries of the same id or run, keeps time stamp order
    // (stable) and the newest 32; answers the list after the save.
    Result<std::vector<WorkspaceVideoAnalysisEntry>> save(std::string_view session_id,
                                                          WorkspaceVideoAnalysisEntry entry);
    // Removes the entries with this id (compared untrimmed); answers the list
    // after it, and forgets a session whose list became empty.
    Result<std::vector<WorkspaceVideoAnalysisEntry>> remove(std::string_view session_id, std::string_view entry_id);
    // Drops the session's list (the id as given), broken lock or not.
    void clear_session(std::string_view session_id);

#ifdef TOVALO_TEST_SEAMS
    // Breaks the lock as a holder failing mid-update would.
    void break_lock_for_tests();
#endif

private:
    using Map = std::map<std::string, std::vector<WorkspaceVideoAnalysisEntry>, std::less<>>;
    // `use(map, found)` under the lock for the trimmed id's list; [] without
    // calling it for a blank id (the lock not taken) or an unknown one.
    template <class F>
    Result<std::vector<WorkspaceVideoAnalysisEntry>> with_session_list(std::string_view session_id, F&& use);
    utils::threads::PoisonableMutex<Map> state_;
};

// The process-wide store, created empty on first use.
WorkspaceVideoAnalysisEntries& workspace_video_analysis_entries();

// The session deletion's clearing of the process-wide store.
void clear_workspace_video_analysis_entries_for_session(std::string_view session_id);

} // namespace tovalo::commands::media::video_analysis::persistence
