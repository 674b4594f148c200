// The per-file change summary of a project's working tree.
#pragma once

#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_ops/summary.hpp"
#include "commands/filesystem/git/git_types.hpp"
#include "platform/async/task_fwd.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops::detail {

summary::DiffFileMap summarize_diff_files(const std::filesystem::path& project_root,
                                          const std::vector<status::StatusEntry>& entries,
                                          std::string_view staged_numstat, std::string_view unstaged_numstat);
git_types::GitDiffFileSummaryResponse diff_summary_response(const summary::DiffFileAccumulator& file);
// Staged first, then unstaged, then by path bytes.
std::vector<git_types::GitDiffFileSummaryResponse> diff_summary_responses(const summary::DiffFileMap& files);

// The change summary, uncached; with `repository`, of that repository alone.
// `held` is put down while it waits for its repository's lane or its runs.
platform::async::Task<GitResult<git_types::GitDiffDetailResponse>> get_git_diff_detail(
    std::string project_directory, std::optional<utils::git::PinnedRepository> repository = std::nullopt,
    std::shared_ptr<platform::async::HeldForWork> held = nullptr);

} // namespace tovalo::commands::filesystem::git::git_ops::detail
