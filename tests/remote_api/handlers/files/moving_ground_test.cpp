// What a phone's reads reach while the desktop's files change under them: a
// folder of the project swapped for a link to the user's secrets between the
// check and the read, and a FIFO where a file was expected.
#include "files_fixture.hpp"

#include "platform/encoding/base64.hpp"
#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "utils/content/hashing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using RemoteMovingGround = FilesNamespaceTest;
using content::FingerprintStage;
using content::ScopedFingerprintHookForTests;

constexpr std::string_view kSwapPreviewId = "9a1c2f6e-3b4d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr std::string_view kSwapSecret = "SECRET";

TEST_F(RemoteMovingGround, AFolderSwappedForALinkIsNeverFollowed) {
    write_file(project_ / "dir" / "a.txt", "inside");
    write_file(project_ / "page.html", "<p>page</p>");
    write_file(project_ / "dir" / "a.mp3", "inside");
    write_file(home_ / ".ssh" / "a.txt", "SECRET");
    write_file(home_ / ".ssh" / "a.mp3", "SECRET");
    write_file(home_ / ".ssh" / "id_ed25519", "key");
    const std::string project = project_.string();
    ASSERT_TRUE(ask("files.openHtmlPreview", {{"previewId", kSwapPreviewId}, {"path", "page.html"}, {"projectDirectory", project}})
                    .contains("previewId"));
    const json stream = ask("files.prepareMediaStream",
                            {{"projectDirectory", project}, {"path", "dir/a.mp3"}, {"targetPlatform", "android"}});
    ASSERT_TRUE(stream.contains("streamId")) << stream;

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
        const std::string secret_b64 = platform::encoding::base64_encode(std::string_view("SECRET"));
        const std::string secret_sha = utils::content::sha256_hash(std::string_view("SECRET"));
        return text.find("SECRET") != std::string::npos || text.find(secret_b64) != std::string::npos ||
               text.find(secret_sha) != std::string::npos || text.find("id_ed25519") != std::string::npos;
    };
    std::optional<json> leak;
    for (int i = 0; i < 300 && !leak; ++i) {
        const json answers[] = {
            ask("files.readContent", {{"projectDirectory", project}, {"path", "dir/a.txt"}}),
            ask("files.readBinary", {{"projectDirectory", project}, {"path", "dir/a.txt"}, {"offset", 0}}),
            ask("files.readHtmlPreviewResource", {{"previewId", kSwapPreviewId}, {"path", "dir/a.txt"}, {"offset", 0}}),
            ask("files.listDirectoryTree", {{"projectDirectory", project}, {"path", "dir"}}),
            ask("files.listDirectoryTree", {{"projectDirectory", project}, {"path", (project_ / "dir").string()}}),
            ask("files.listTree", {{"projectDirectory", project}}),
            ask("files.getPreviewMetadata", {{"projectDirectory", project}, {"path", "dir/a.mp3"}}),
            ask("files.readMediaRange", {{"streamId", stream["streamId"]}, {"offset", 0}, {"length", 64}}),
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

// The media methods hash and read what they admitted, through descriptors
// opened beneath the project: the folder turns into a link to ~/.ssh right
// before the file is opened for hashing, or after a stream was prepared.
TEST_F(RemoteMovingGround, MediaIsHashedAndStreamedFromWhatWasAdmitted) {
    const fs::path dir = project_ / "dir";
    const fs::path track = dir / "a.mp3";
    write_file(track, "inside");
    write_file(home_ / ".ssh" / "a.mp3", kSwapSecret);
    const std::string project = project_.string();
    const auto swap = [&] {
        fs::rename(dir, project_ / "dir.real");
        fs::create_directory_symlink(home_ / ".ssh", dir);
    };
    const auto restore = [&] {
        fs::remove(dir);
        fs::rename(project_ / "dir.real", dir);
    };
    const auto prepare = [&] {
        return ask("files.prepareMediaStream", {{"projectDirectory", project}, {"path", "dir/a.mp3"}, {"targetPlatform", "android"}});
    };
    const auto range = [&](const json& id) {
        return ask("files.readMediaRange", {{"streamId", id}, {"offset", 0}, {"length", 64}});
    };
    {
        ScopedFingerprintHookForTests swap_at_open([&](const fs::path& path, FingerprintStage stage) {
            if (stage == FingerprintStage::Opening && path == track) swap();
        });
        EXPECT_EQ(ask("files.getPreviewMetadata", {{"projectDirectory", project}, {"path", "dir/a.mp3"}}),
                  refusal(-32602, kOutside));
        restore();
        EXPECT_EQ(prepare(), refusal(-32602, kOutside));
        restore();
    }
    const json stream = prepare();
    ASSERT_TRUE(stream.contains("streamId")) << stream;
    EXPECT_EQ(stream["contentVersion"], utils::content::sha256_hash(std::string_view("inside")));
    swap();
    EXPECT_EQ(range(stream["streamId"]), refusal(-32602, "Media stream expired. Prepare it again."));
    restore();
    EXPECT_EQ(range(stream["streamId"])["dataBase64"], platform::encoding::base64_encode(std::string_view("inside")));
    EXPECT_EQ(ask("files.getPreviewMetadata", {{"projectDirectory", project}, {"path", "dir/a.mp3"}})["sha256"],
              utils::content::sha256_hash(std::string_view("inside")));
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
