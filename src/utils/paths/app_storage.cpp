/*
 * Finds the application's data folder and the per-project folders beneath it, creating them when
 * they are missing. Both public functions wrap the blocking file work in a callable, run it
 * through spawn_blocking and hand its result back.
 */
#include "utils/paths/app_storage.hpp"

#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/paths/operations.hpp"

namespace tovalo::utils::paths {

namespace async = platform::async;
namespace fs = std::filesystem;

namespace {

Result<fs::path> ensure_dir(const fs::path& dir) {
    if (filesystem::path_exists_blocking(dir)) return dir;
    TRY(filesystem::create_directory_blocking(dir));
    return dir;
}

Result<fs::path> data_root(const platform::shell::AppHandle& app) {
    const fs::path dir = app.directories().local_data;
    // Checked before anything is created: joined to an empty root, "project-output" would be a
    // relative path under the working folder.
    if (dir.empty())
        return Err(AppError::file_system_error("Could not determine app local data directory: no local data directory is known"));
    return ensure_dir(dir);
}

} // namespace

async::Task<Result<fs::path>> get_app_data_root_dir(std::shared_ptr<platform::shell::AppHandle> app) {
    // Named callables: GCC 12 mishandles lambda temporaries inside co_await.
    auto work = [app] { return data_root(*app); };
    // The callable holds its own shared_ptr, so the handle outlives the work whatever the caller
    // does with its copy.
    auto result = co_await async::spawn_blocking(std::move(work));
    co_return result;
}

async::Task<Result<fs::path>> get_project_app_storage_directory(std::shared_ptr<platform::shell::AppHandle> app,
                                                                fs::path project_directory, std::string sub_folder) {
    auto work = [app, project_directory, sub_folder]() -> Result<fs::path> {
        // An error from the root ends the callable here, before any project folder is touched.
        const fs::path root = TRY(data_root(*app));
        return ensure_dir(root / "project-output" / project_storage_key(project_directory) / sub_folder);
    };
    auto result = co_await async::spawn_blocking(std::move(work));
    co_return result;
}

} // namespace tovalo::utils::paths
