// Project directory identity, storage keys and safe file names: the one place
// that decides when two project-directory texts name the same project.
// Identity works on text (POSIX paths compare as trimmed text, byte for byte;
// Windows-form paths get a canonical form and a case-insensitive key); only the
// storage key and normalize_path touch the file system.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::utils::paths {

std::optional<std::string> normalize_project_directory_for_identity(std::string_view project_directory);
std::optional<std::string> windows_project_directory_lookup_key(std::string_view project_directory);
bool project_directories_match(std::string_view a, std::string_view b);

// SHA-256 (64 lower-case hex characters) of the canonical path's text, or of the
// path as passed when it cannot be canonicalised.
std::string project_storage_key(const std::filesystem::path& path);

// A non-empty file name of at most 60 bytes.
std::string sanitize_filename(std::string_view text);

// The canonical absolute path; the path must exist.
Result<std::filesystem::path> normalize_path(const std::filesystem::path& path);

// True for a text in Windows form (drive letter path or leading double backslash).
bool is_windows_form(std::string_view text);

} // namespace tovalo::utils::paths
