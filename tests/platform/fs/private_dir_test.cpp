// The per-user temp root and its privacy check, and the runtime folder that
// falls back to it when the session has no runtime directory.
#include "platform/fs/private_dir.hpp"
#include "platform/shell/app_handle.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using tovalo::testing::ScopedEnv;
using tovalo::testing::TempDir;

TEST(PrivateDirectory, RuntimeFolderFallsBackToThePerUserTempRoot) {
    TempDir tmp;
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    // The name carries the effective user id, so users who share a temp folder get separate roots:
    // user 1000 gets "app.tovalo-1000".
    const stdfs::path root = tmp.path() / ("app.tovalo-" + std::to_string(::geteuid()));
    EXPECT_EQ(per_user_temp_root(), root);
    // The app id does not appear in the fallback path, while under a session directory it names
    // the folder, as checked below.
    EXPECT_EQ(shell::resolve_app_directories("app.x").runtime, root / "runtime");

    ScopedEnv set_runtime("XDG_RUNTIME_DIR", "/run/user/1");
    EXPECT_EQ(shell::resolve_app_directories("app.x").runtime, stdfs::path("/run/user/1/app.x"));
}

TEST(PrivateDirectory, MadePrivateAndRefusedWhenSomethingElseStandsThere) {
    TempDir tmp;
    const stdfs::path dir = tmp.path() / "private";
    ASSERT_TRUE(ensure_private_directory(dir));
    struct stat st {};
    // lstat looks at the entry itself, so a link standing here would not pass as the folder it
    // leads to.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so these must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::chmod(dir.c_str(), 0755);
    // A second call on an existing folder must succeed and tighten 0755 back to 0700.
    ASSERT_TRUE(ensure_private_directory(dir));
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The link leads to a real directory, so a check that followed it would find nothing to
    // refuse.
    stdfs::create_directory(tmp.path() / "elsewhere");
    stdfs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "planted");
    auto link = ensure_private_directory(tmp.path() / "planted");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), AppError::file_system_error((tmp.path() / "planted").string() + ": not a directory"));

    { std::ofstream(tmp.path() / "file") << "x"; }
    EXPECT_FALSE(ensure_private_directory(tmp.path() / "file"));
}

} // namespace
} // namespace tovalo::platform::fs
