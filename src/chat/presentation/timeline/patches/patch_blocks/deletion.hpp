// A deleted file reported with an empty diff gets its last committed content
// back from Git, so that its row still shows what was removed.
#pragma once

#include "chat/contracts/timeline.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

// How long "git show" may take and how much it may print before the deletion
// is left as it came: the row is built on every timeline load.
inline constexpr std::chrono::seconds kCommittedContentTimeLimit{10};
inline constexpr std::size_t kCommittedContentMaxBytes = 1024 * 1024;

// Only a deletion whose diff counts no lines, in a given workspace, for a
// relative path without "..": its diff becomes `build_delete_diff` of the
// content "git show HEAD:{path}" prints. Any failure of Git (not started, not
// a repository, no such path, non-zero exit, past a bound) keeps the change.
contracts::ChatFileChange enrich_empty_delete_diff(contracts::ChatFileChange change,
                                                   const std::optional<std::string>& workspace);

// The four header lines of a deleted file, then, for content that is not
// empty, one hunk removing every line. No final line feed.
std::string build_delete_diff(std::string_view path, std::string_view content);

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
