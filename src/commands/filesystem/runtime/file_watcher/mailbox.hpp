// The bounded buffer between the file-change notifications and the thread
// that batches them into events. However many notifications arrive, the
// mailbox holds a bounded list of paths and at most one wake-up message is
// outstanding.
#pragma once

#include "utils/threads/channel.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tovalo::commands::filesystem::runtime::file_watcher {

inline constexpr std::size_t kMaxPendingPaths = 256;
inline constexpr std::size_t kMaxPendingPathBytes = 262'144;

enum class WorkspaceFileWatchMessage { Changed, Stop };

struct PendingWorkspaceFileWatchPaths {
    std::vector<std::filesystem::path> paths;
    bool overflowed = false;
};

// Appends `incoming` to `target` while it holds fewer than kMaxPendingPaths
// paths and kMaxPendingPathBytes bytes of path text; true when anything was
// dropped. Duplicates stay.
bool append_raw_changed_paths(std::vector<std::filesystem::path>& target,
                              std::vector<std::filesystem::path> incoming);

class WorkspaceFileWatchMailbox {
public:
    explicit WorkspaceFileWatchMailbox(utils::threads::Sender<WorkspaceFileWatchMessage> notifier);

    // On the notification thread: keeps what fits, marks the overflow when
    // something was dropped (or `lost` says changes were lost before they got
    // here), and wakes the batching thread unless a wake-up is outstanding.
    void record(std::vector<std::filesystem::path> paths, bool lost = false);
    // On the batching thread: everything pending, leaving the mailbox empty
    // with no wake-up outstanding.
    PendingWorkspaceFileWatchPaths take_pending();

    // Once set, never cleared: no more wake-ups are sent.
    void stop() { stopped_.store(true); }
    bool stopped() const { return stopped_.load(); }

private:
    utils::threads::Sender<WorkspaceFileWatchMessage> notifier_;
    std::mutex mutex_;
    std::vector<std::filesystem::path> pending_;
    bool overflowed_ = false;
    bool notify_pending_ = false;
    std::atomic<bool> stopped_{false};
};

} // namespace tovalo::commands::filesystem::runtime::file_watcher
