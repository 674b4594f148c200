// The snapshot copy of a skill folder into a staging folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tovalo::services::skill_registry::verified_cache::sync::copy {

// Copies `source` into the existing folder `destination`, recursively, hidden
// entries included: files with their content and permission bits, a link to a
// regular file under `root` (canonical) as a regular file. A link that leaves
// `root` or names anything else fails the copy; sockets, devices and pipes are
// skipped. The first failure ends the copy.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    const std::filesystem::path& root);

} // namespace tovalo::services::skill_registry::verified_cache::sync::copy
