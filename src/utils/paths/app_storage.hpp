// The application's data root and the per-project storage folders beneath it:
// <local data dir>/project-output/<project storage key>/<sub-folder>.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::utils::paths {

// The local data directory, created with its parents when missing.
platform::async::Task<Result<std::filesystem::path>> get_app_data_root_dir(std::shared_ptr<platform::shell::AppHandle> app);

// The project's storage folder for `sub_folder`, created when missing.
platform::async::Task<Result<std::filesystem::path>> get_project_app_storage_directory(
    std::shared_ptr<platform::shell::AppHandle> app, std::filesystem::path project_directory, std::string sub_folder);

} // namespace tovalo::utils::paths
