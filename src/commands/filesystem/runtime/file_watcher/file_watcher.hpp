// Workspace file watchers: a webview asks to be told when a project file or
// directory changes, and receives "workspace-file-system-changed" events,
// batched after 350 ms of quiet, addressed to its own label only.
//
// One process-wide registry holds the active watchers by (webview label,
// watch id), the reservations of starts in progress and the generation of
// every webview that started a watch. A start reserves its key, resolves and
// starts outside the lock, then commits; a newer start of the same key or the
// webview's window being destroyed meanwhile makes the commit refuse. The
// registry clears a webview's watchers when the shell reports its window
// destroyed; the notice is matched against the generation recorded at the
// first start, so a late notice never touches a newer webview of that label.
#pragma once

#include "commands/filesystem/runtime/file_watcher/target.hpp"
#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
class Shell;
} // namespace tovalo::platform::shell

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::filesystem::runtime::file_watcher {

inline constexpr std::string_view kWorkspaceFileSystemChangedEvent = "workspace-file-system-changed";
inline constexpr std::size_t kMaxWatchIdBytes = 256;
inline constexpr std::size_t kMaxActiveWatchers = 32;
inline constexpr std::size_t kMaxStartsInFlight = 32;
inline constexpr std::chrono::milliseconds kDebounceQuietPeriod{350};

struct WorkspaceFileWatcherKey {
    std::string label;
    std::string watch_id;
    auto operator<=>(const WorkspaceFileWatcherKey&) const = default;
};

// A running watcher: the platform watch, its mailbox and its batching thread.
// Dropping it stops it without waiting for the batching thread, which ends at
// its next wait and discards a batch it was collecting.
class ActiveWorkspaceFileWatcher {
public:
    static Result<std::unique_ptr<ActiveWorkspaceFileWatcher>> start(std::string watch_id, std::string label,
                                                                     WorkspaceFileWatchTarget target,
                                                                     std::shared_ptr<platform::shell::AppHandle> app);
    ~ActiveWorkspaceFileWatcher();
    ActiveWorkspaceFileWatcher(const ActiveWorkspaceFileWatcher&) = delete;
    ActiveWorkspaceFileWatcher& operator=(const ActiveWorkspaceFileWatcher&) = delete;

    struct Parts;

private:
    explicit ActiveWorkspaceFileWatcher(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// Trimmed; VALIDATION_ERROR when empty or longer than kMaxWatchIdBytes bytes.
Result<std::string> normalized_watch_id(std::string_view text);

// The webview's generation, taken at its first start; the first time, the
// registry also listens for the destruction of the label's window.
std::uint64_t register_workspace_file_watcher_window_cleanup(const std::shared_ptr<platform::shell::Shell>& shell,
                                                             const std::string& label);
// A start token for `key`, or APPLICATION_ERROR when the webview is no longer
// active or a limit is reached.
Result<std::uint64_t> reserve_active_watcher(const WorkspaceFileWatcherKey& key, std::uint64_t generation);
void cancel_active_watcher_reservation(const WorkspaceFileWatcherKey& key, std::uint64_t generation,
                                       std::uint64_t token);
// Installs `watcher` when the reservation is still this start's; otherwise
// drops it and answers false.
bool commit_active_watcher_reservation(const WorkspaceFileWatcherKey& key, std::uint64_t generation,
                                       std::uint64_t token, std::unique_ptr<ActiveWorkspaceFileWatcher> watcher);
void clear_workspace_file_watchers_for_destroyed_webview(std::string_view label, std::uint64_t generation);

struct WorkspaceFileWatchRequest {
    std::string watch_id;
    std::optional<std::string> project_directory;
    std::string path;
    WorkspaceFileWatchTargetKind kind = WorkspaceFileWatchTargetKind::File;
};

// The whole start: normalise, register, reserve, resolve, start, commit.
// Answers the normalised id. `before_commit` runs between start and commit
// (tests use it to destroy the window at that moment).
platform::async::Task<Result<std::string>> start_workspace_file_watch(std::shared_ptr<platform::shell::Shell> shell,
                                                                      std::string label,
                                                                      WorkspaceFileWatchRequest request,
                                                                      std::function<void()> before_commit = {});
// Removes the key's reservation and watcher; stopping nothing succeeds.
Result<void> stop_workspace_file_watch(std::string_view label, std::string_view watch_id);

// What the registry holds, for tests and diagnostics.
bool has_active_workspace_file_watcher(std::string_view label, std::string_view watch_id);
std::size_t active_workspace_file_watcher_count();
// Batching threads that have not ended yet.
std::size_t running_workspace_file_watch_threads();
#ifdef TOVALO_TEST_SEAMS
// For tests only: drops every watcher and forgets every webview.
void reset_workspace_file_watchers_for_tests();
#endif

platform::async::Task<ipc::IpcAnswer> start_workspace_file_watch_command(ipc::CommandContext ctx);
ipc::IpcAnswer stop_workspace_file_watch_command(ipc::CommandContext& ctx);

void register_file_watcher_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::filesystem::runtime::file_watcher
