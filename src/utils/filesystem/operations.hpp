// Small file system operations shared by the commands, and the checks that
// decide whether a path named by the interface, a remote client or an agent
// may be used: inside the project, or under an allowed temp root.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovalo::utils::filesystem {

// Metadata readable following symbolic links; never an error.
platform::async::Task<bool> path_exists(std::filesystem::path path);
bool path_exists_blocking(const std::filesystem::path& path);

// Creates the directory and every missing parent; an existing directory is success.
platform::async::Task<Result<void>> create_directory(std::filesystem::path path);
Result<void> create_directory_blocking(const std::filesystem::path& path);

// Writes under the path's write lock (FILE_LOCK_MANAGER). The bytes go to a
// temporary file beside the resolved target, which is flushed and renamed over
// the target (owner and mode of an existing target kept), so a failed write
// leaves the old content in place.
platform::async::Task<Result<void>> write_bytes_to_file(std::filesystem::path path, std::vector<std::uint8_t> bytes);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// The application's private temp directory, ${TMPDIR:-/tmp}/app.tovalo-<uid>/temp,
// created 0700 and checked to be a real directory owned by the user.
platform::async::Task<Result<std::filesystem::path>> get_app_temp_dir();
Result<std::filesystem::path> get_app_temp_dir_blocking();

// The canonical home directory as text.
Result<std::string> get_home_directory();

// Decides from the file name's extension alone; the file is never opened.
bool is_binary_file_fast(const std::filesystem::path& path);

// Appends `path` unless an equal path (component-wise) is already present.
void push_unique_path(std::vector<std::filesystem::path>& paths, std::filesystem::path path);

// Nothing when `path` lies inside the project directory, else InvalidPath.
Result<void> ensure_path_within_project(const std::filesystem::path& project_directory,
                                        const std::filesystem::path& path);

bool is_path_under_allowed_temp_root(const std::filesystem::path& path);

} // namespace tovalo::utils::filesystem
