// Not a test of the suite (ctest never runs it; the build makes it only when
// asked): how long a phone's "files.listTree" of a project of 20,000 files
// takes through the remote API's entry, walked as a plain folder and listed
// by Git as a repository; and a phone's Git detail of one project while the
// desktop knows one project and while it knows 1,000.
#include "remote_api/handlers/files/files_fixture.hpp"

#include <chrono>
#include <cstdio>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using ListTree = FilesNamespaceTest;

TEST_F(ListTree, OfTwentyThousandFiles) {
    constexpr int kFolders = 200;
    constexpr int kFilesPerFolder = 100;
    for (int folder = 0; folder < kFolders; ++folder)
        for (int file = 0; file < kFilesPerFolder; ++file)
            write_file(project_ / ("folder-" + std::to_string(folder)) / ("file-" + std::to_string(file) + ".txt"), "x\n");
    using Clock = std::chrono::steady_clock;
    const auto measure = [&](const char* what) {
        for (int run = 0; run < 3; ++run) {
            const auto asked = Clock::now();
            const json tree = ask("files.listTree", {{"projectDirectory", project_.string()}});
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
            ASSERT_TRUE(tree.contains("entries")) << tree;
            EXPECT_EQ(tree["entries"].size(), static_cast<std::size_t>(kFolders * kFilesPerFolder + kFolders));
            std::printf("listTree of %d files, %s, run %d: %lld ms\n", kFolders * kFilesPerFolder, what, run + 1,
                        static_cast<long long>(ms));
        }
    };
    measure("a plain folder");
    init_repository(project_);
    commit_all(project_);
    measure("a repository");
}

using KnownProjectsCost = FilesNamespaceTest;

TEST_F(KnownProjectsCost, OfAPhonesGitDetail) {
    write_file(project_ / "a.txt", "a\n");
    init_repository(project_);
    commit_all(project_);
    write_file(project_ / "a.txt", "b\n");
    using Clock = std::chrono::steady_clock;
    const auto measure = [&](int known) {
        constexpr int kRuns = 20;
        ask("files.getGitDiffDetail", {{"projectDirectory", project_.string()}});
        const auto asked = Clock::now();
        for (int run = 0; run < kRuns; ++run) {
            const json detail = ask("files.getGitDiffDetail", {{"projectDirectory", project_.string()}});
            ASSERT_TRUE(detail.contains("detail")) << detail;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
        std::printf("getGitDiffDetail with %d known projects: %.2f ms a call\n", known,
                    static_cast<double>(us) / kRuns / 1000.0);
    };
    measure(1);
    for (int i = 0; i < 999; ++i) {
        const fs::path other = root_ / "others" / ("project-" + std::to_string(i));
        fs::create_directories(other);
        know(other);
    }
    measure(1000);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
