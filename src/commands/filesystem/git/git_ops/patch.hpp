// The staged and unstaged patch of one file, an untracked file's patch against
// an empty file, the path check and the cut of over-long patches.
#pragma once

#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_types.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/child.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops::patch {

inline constexpr std::uint64_t kDefaultPatchBytes = 450'000;
inline constexpr std::uint64_t kMinPatchBytes = 20'000;
inline constexpr std::uint64_t kMaxPatchBytes = 2'000'000;
inline constexpr std::string_view kTruncationMarker =
    "\n\n# Diff output truncated for performance. Narrow to smaller file/hunks for full view.\n";

// The byte budget: 450,000 when absent, else clamped to 20,000..2,000,000.
std::uint64_t patch_byte_limit(std::optional<std::uint64_t> max_bytes);

// The path unchanged, a name relative to the project as the views list it;
// refuses a blank path, an absolute one and one with a ".." component.
GitResult<std::string> validate_relative_patch_path(std::string_view path);

// The text unchanged and false when it fits `limit` bytes; otherwise every
// character starting before the limit, then the marker, and true.
std::pair<std::string, bool> truncate_patch(std::string patch, std::uint64_t limit);


// The patch of an untracked file is made against the null device, by git in
// the repository as every other run of the patch: the repository's settings
// and attributes shape it as they shape `git diff`. A phone's git reads the
// file by its path inside the grant of the pinned repository alone
// (utils::git::view_command), so that a folder on the way swapped for a link
// leads it nowhere outside.

// What a patch for someone who may not see every file shows.
struct PatchConfinement {
    // The file as admitted, opened without following links: an untracked
    // file's patch is made only when the path named a regular file the
    // phone may read. Null otherwise; then no untracked patch is made.
    std::shared_ptr<const platform::process::UniqueFd> admitted_file;
    // The repository every run of the patch goes to.
    std::optional<utils::git::PinnedRepository> repository;
};

// Both patches of one file, each cut to the byte budget. `held` is put down
// while it waits for its repository's lane or its runs.
platform::async::Task<GitResult<git_types::GitFileDiffPatchResponse>> get_git_file_diff_patch(
    std::string project_directory, std::string path, std::optional<std::uint64_t> max_bytes,
    std::optional<PatchConfinement> confinement = std::nullopt, std::shared_ptr<platform::async::HeldForWork> held = nullptr);

} // namespace tovalo::commands::filesystem::git::git_ops::patch
