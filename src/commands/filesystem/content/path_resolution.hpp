// How a path named by the interface becomes a path to use. A path that is only
// read may be any existing absolute path; a path that is written or deleted
// must lie inside the project or inside the application's own storage.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::filesystem::content {

// VALIDATION_ERROR "Path must not contain NUL characters" when `text` holds a
// NUL: the checks would see the whole text and the system only its first part.
Result<void> refuse_nul(std::string_view text);

// "~", "~/..." or "~\..." (after trimming) under the home directory; none for
// any other text or when no home directory is known.
std::optional<std::filesystem::path> expand_home_directory_shortcut(std::string_view text);

// A path that must stay inside the project: absolute ones come back as passed,
// relative ones joined to the canonical project directory.
Result<std::filesystem::path> resolve_project_file_path(const std::string& path, const std::string& project_directory);

platform::async::Task<Result<std::filesystem::path>> resolve_file_read_path(std::string path,
                                                                            std::optional<std::string> project_directory);

// Inside the application's local data directory or its temp directory.
platform::async::Task<Result<void>> ensure_app_managed_file_path(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::filesystem::path path);

platform::async::Task<Result<std::filesystem::path>> resolve_file_operation_path(
    std::shared_ptr<platform::shell::AppHandle> app, std::string path, std::optional<std::string> project_directory);

// A path as text for the interface: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace tovalo::commands::filesystem::content
