// Checks that keep a workspace root away from symbolic-link tricks and from
// the user's credential folders.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace tovalo::utils::filesystem {

// True when resolving the path is unsafe: relative, any "..", or a component
// that is missing or a symbolic link (examined without following links).
bool path_has_unsafe_resolution_component(const std::filesystem::path& path);

// Purely textual: true when the path is, or may be, in a credential location
// below `home` (any ".." counts as "may be").
bool is_path_lexically_under_sensitive_home_path_for_home(const std::filesystem::path& path,
                                                          const std::filesystem::path& home);

// The credential locations the check above knows, below the home folder:
// folders, with everything below them; files directly in the home folder; and
// the beginning of the names of entries directly in it.
std::span<const std::string_view> sensitive_home_folders();
std::span<const std::string_view> sensitive_home_files();
inline constexpr std::string_view kSensitiveHomeNamePrefix = ".codex-";

} // namespace tovalo::utils::filesystem
