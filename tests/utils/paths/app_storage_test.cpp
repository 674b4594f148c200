/*
 * Checks that asking for the data root or for a project's output folder creates the directory
 * below the app handle's folder and returns its path. Both requests are asynchronous tasks, which
 * a small helper runs to their end on the global runtime, with a limit on the wait.
 */
#include "utils/paths/app_storage.hpp"
#include "utils/paths/operations.hpp"

#include "platform/async/runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::paths {
namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using namespace std::chrono_literals;

template <class T>
T run(async::Task<T> task) {
    auto r = async::block_on(async::Runtime::global(), std::move(task), tovalo::testing::kHangGuard);
    EXPECT_TRUE(r) << "block_on limit passed";
    return std::move(*r);
}

TEST(AppStorage, DataRootAndProjectFoldersAreCreated) {
    testing::TempDir tmp;
    auto app = std::make_shared<testing::RecordingAppHandle>(tmp.path());
    auto root = run(get_app_data_root_dir(app));
    ASSERT_TRUE(root) << root.error().to_string();
    EXPECT_EQ(*root, tmp.path() / "data");
    EXPECT_TRUE(fs::is_directory(*root));

    const fs::path project = tmp.path() / "proj";
    // The project has to exist before its key is taken: an existing directory is keyed by its
    // canonical path, a missing one by its text.
    fs::create_directory(project);
    auto folder = run(get_project_app_storage_directory(app, project, "videos"));
    ASSERT_TRUE(folder) << folder.error().to_string();
    // The project appears in the layout as its storage key, not as its path or name, and the
    // levels above "videos" are created along with it.
    EXPECT_EQ(*folder, tmp.path() / "data" / "project-output" / project_storage_key(project) / "videos");
    EXPECT_TRUE(fs::is_directory(*folder));
    // Again: the existing folder is returned as it is.
    EXPECT_EQ(*run(get_project_app_storage_directory(app, project, "videos")), *folder);
}

} // namespace
} // namespace tovalo::utils::paths
