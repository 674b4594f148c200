/*
 * Bounds what piles up between change notifications and the batching thread. Recording trims the
 * paths, stores them under the lock and sends at most one wake-up; taking them empties the store
 * and allows the next wake-up.
 */
#include "commands/filesystem/runtime/file_watcher/mailbox.hpp"
#include "utils/numbers/saturating.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tovalo::commands::filesystem::runtime::file_watcher {

namespace fs = std::filesystem;

bool append_raw_changed_paths(std::vector<fs::path>& target, std::vector<fs::path> incoming) {
    // With 250 paths held and 10 incoming, room is 6: six are appended if their bytes fit, and the
    // result is true.
    const std::size_t room = target.size() >= kMaxPendingPaths ? 0 : kMaxPendingPaths - target.size();
    bool dropped = incoming.size() > room;
    if (room == 0) return dropped;
    std::size_t total = 0;
    for (const auto& path : target) total = utils::numbers::saturating_add(total, path.native().size());
    for (auto& path : incoming) {
        if (target.size() >= kMaxPendingPaths) break;
        total = utils::numbers::saturating_add(total, path.native().size());
        // Stops at the first path over the byte limit; later, shorter ones are not tried.
        if (total > kMaxPendingPathBytes) return true;
        target.push_back(std::move(path));
    }
    return dropped;
}

WorkspaceFileWatchMailbox::WorkspaceFileWatchMailbox(utils::threads::Sender<WorkspaceFileWatchMessage> notifier)
    : notifier_(std::move(notifier)) {}

void WorkspaceFileWatchMailbox::record(std::vector<fs::path> paths, bool lost) {
    // Trimmed before locking, so the work done under the lock stays bounded.
    if (paths.size() > kMaxPendingPaths) {
        paths.resize(kMaxPendingPaths);
        lost = true;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        total = utils::numbers::saturating_add(total, paths[i].native().size());
        if (total > kMaxPendingPathBytes) {
            paths.resize(i);
            lost = true;
            break;
        }
    }
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        if (lost) overflowed_ = true;
        if (append_raw_changed_paths(pending_, std::move(paths))) overflowed_ = true;
        if (!notify_pending_ && !stopped()) {
            notify_pending_ = true;
            notify = true;
        }
    }
    // After the lock: the send never waits, and a full or closed queue drops it.
    if (notify) (void)notifier_.try_send(WorkspaceFileWatchMessage::Changed);
}

PendingWorkspaceFileWatchPaths WorkspaceFileWatchMailbox::take_pending() {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock as the paths: a later record either lands in this batch or sends
    // a new wake-up.
    notify_pending_ = false;
    PendingWorkspaceFileWatchPaths taken{std::move(pending_), overflowed_};
    pending_.clear();
    overflowed_ = false;
    return taken;
}

} // namespace tovalo::commands::filesystem::runtime::file_watcher
