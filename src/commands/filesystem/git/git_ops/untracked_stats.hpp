// Line counts of untracked files, read from disk within fixed limits.
#pragma once

#include "commands/filesystem/git/git_ops/summary.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops::untracked_stats {

inline constexpr std::size_t kMaxUntrackedFiles = 800;
inline constexpr std::uintmax_t kMaxUntrackedFileBytes = 1'000'000;
inline constexpr std::uintmax_t kMaxUntrackedTotalBytes = 2'000'000;

// Fills "additions" of untracked text files (their line count) and "binary" of
// those holding a zero byte; a file past a limit, or one that cannot be read,
// is marked "statsIncomplete" instead. Blocking file reads.
void apply_untracked_file_stats(const std::filesystem::path& project_root, summary::DiffFileMap& files);

// The summed line counts of the untracked text files that the status entries name.
std::uint64_t count_untracked_text_line_additions(const std::filesystem::path& project_root,
                                                  const std::vector<status::StatusEntry>& entries);

} // namespace tovalo::commands::filesystem::git::git_ops::untracked_stats
