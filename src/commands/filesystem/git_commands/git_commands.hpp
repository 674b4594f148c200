// The Git views as services: the bodies behind the IPC commands, which the
// remote API and the explainer videos also call directly. Failures are one text.
#pragma once

#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_types.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::commands::filesystem::git_commands {

template <class T>
using GitResult = git::git_ops::GitResult<T>;

// The change summary of the project. An answer for the same directory text
// (byte for byte) made less than 1.5 seconds ago is answered again without
// running Git; only successful answers are kept, one at a time.
platform::async::Task<GitResult<git::git_types::GitDiffDetailResponse>> get_git_diff_detail_command(
    std::string project_directory);

platform::async::Task<GitResult<git::git_types::GitFileDiffPatchResponse>> get_git_file_diff_patch_command(
    std::string project_directory, std::string path, std::optional<std::uint64_t> max_bytes);

platform::async::Task<GitResult<git::git_types::GitStatusSnapshotResponse>> get_git_status_snapshot_command(
    std::string project_directory, std::optional<std::uint64_t> max_lines);

// The working-tree changes key (64 lower-case hexadecimal digits).
platform::async::Task<GitResult<std::string>> git_changes_key(std::string project_directory);

#ifdef TOVALO_TEST_SEAMS
// The clock whose monotonic time ages the diff detail cache's entry; tests
// move it by hand. Null restores the system clock.
void set_diff_detail_clock_for_tests(std::shared_ptr<platform::async::Clock> clock);
// Empties the diff detail cache.
void reset_diff_detail_cache_for_tests();
#endif

} // namespace tovalo::commands::filesystem::git_commands
