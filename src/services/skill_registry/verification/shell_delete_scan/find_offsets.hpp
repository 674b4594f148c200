// The delete scan: where a shell text recursively and forcibly deletes the
// file-system root or the home directory, following the shell text that
// commands hand on (sh -c, eval, find -exec, env -S, substitutions).
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/scan_deadline.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan {

// Nested text deeper than this is judged by the conservative check alone.
inline constexpr std::size_t kMaxScanDepth = 32;

// Byte offsets of the findings, ascending and unique. Callers start at depth 0.
std::vector<std::size_t> find_offsets(std::string_view text, std::size_t depth = 0);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan
