// What a phone's reads reach while the desktop's files change under them: a
// folder of the project swapped for a link to the user's secrets between the
// check and the read, and a FIFO where a file was expected.
#include "files_fixture.hpp"

#include "utils/encoding/base64.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using RemoteMovingGround = FilesNamespaceTest;

constexpr std::string_view kSwapPreviewId = "9a1c2f6e-3b4d-4e5f-8a6b-7c8d9e0f1a2b";

TEST_F(RemoteMovingGround, AFolderSwappedForALinkIsNeverFollowed) {
    write_file(project_ / "dir" / "a.txt", "inside");
    write_file(project_ / "page.html", "<p>page</p>");
    write_file(home_ / ".ssh" / "a.txt", "SECRET");
    write_file(home_ / ".ssh" / "id_ed25519", "key");
    const std::string project = project_.string();
    ASSERT_TRUE(ask("files.openHtmlPreview", {{"previewId", kSwapPreviewId}, {"path", "page.html"}, {"projectDirectory", project}})
                    .contains("previewId"));

    // The folder flips between itself and a link to ~/.ssh for as long as the reads run.
    std::atomic<bool> reading = true;
    std::thread swapper([&] {
        const std::string dir = (project_ / "dir").string();
        const std::string real = (project_ / "dir.real").string();
        const std::string secret = (home_ / ".ssh").string();
        for (int i = 0; i < 2'000'000 && reading.load(); ++i) {
            if (::rename(dir.c_str(), real.c_str()) != 0) break;
            (void)::symlink(secret.c_str(), dir.c_str());
            (void)::unlink(dir.c_str());
            if (::rename(real.c_str(), dir.c_str()) != 0) break;
        }
    });
    const auto leaked = [](const json& answer) {
        const std::string text = answer.dump();
        const std::string secret_b64 = utils::encoding::base64_encode(std::string_view("SECRET"));
        return text.find("SECRET") != std::string::npos || text.find(secret_b64) != std::string::npos ||
               text.find("id_ed25519") != std::string::npos;
    };
    std::optional<json> leak;
    for (int i = 0; i < 300 && !leak; ++i) {
        const json answers[] = {
            ask("files.readContent", {{"projectDirectory", project}, {"path", "dir/a.txt"}}),
            ask("files.readBinary", {{"projectDirectory", project}, {"path", "dir/a.txt"}, {"offset", 0}}),
            ask("files.readHtmlPreviewResource", {{"previewId", kSwapPreviewId}, {"path", "dir/a.txt"}, {"offset", 0}}),
            ask("files.listDirectoryTree", {{"projectDirectory", project}, {"path", "dir"}}),
            ask("files.listTree", {{"projectDirectory", project}}),
        };
        for (const auto& answer : answers) {
            if (leaked(answer)) leak = json{{"read", i}, {"answer", answer}};
        }
    }
    reading = false;
    swapper.join();
    EXPECT_FALSE(leak) << leak->dump();
    // Once the folder stays itself it reads as before.
    EXPECT_EQ(read_content("dir/a.txt")["content"], "inside");
    EXPECT_EQ(ask("files.closeHtmlPreview", {{"previewId", kSwapPreviewId}}), json::object());
}

TEST_F(RemoteMovingGround, AFifoIsRefusedWithoutHoldingAThread) {
    ASSERT_EQ(::mkfifo((project_ / "pipe.mp3").c_str(), 0600), 0);
    const std::string project = project_.string();
    // More reads than the blocking pool has threads: each answers, none waits for a writer.
    for (int i = 0; i < 80; ++i) {
        EXPECT_EQ(ask("files.readBinary", {{"projectDirectory", project}, {"path", "pipe.mp3"}, {"offset", 0}}),
                  refusal(-32602, "Preview target must be a file"));
    }
    EXPECT_EQ(read_content("pipe.mp3"), refusal(-32004, "Validation error: Preview target must be a file"));
    write_file(project_ / "after.txt", "still answered");
    EXPECT_EQ(read_content("after.txt")["content"], "still answered");
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
