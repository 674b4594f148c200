// What a phone's reads reach while the desktop's files change under them: a
// folder of the project swapped for a link to the user's secrets between the
// check and the read, and a FIFO where a file was expected.
#include "media_fixture.hpp"

#include "platform/encoding/base64.hpp"
#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "utils/content/hashing.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using RemoteMovingGround = FilesNamespaceTest;
using content::FingerprintStage;
using content::ScopedFingerprintHookForTests;

constexpr std::chrono::seconds kRaceTime{20};
// Of the calls made while a folder keeps trading places, one in this many is
// made with the exchanges paused: a racing call passes every check of a call
// only when its state lasts that long, which a loaded machine may never let
// happen, and a test that counted on it would prove nothing there. The time
// allowed never cuts the race before the first such call.
constexpr int kStillEvery = 4;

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
    std::jthread swapper([&](std::stop_token reading) {
        const std::string dir = (project_ / "dir").string();
        const std::string real = (project_ / "dir.real").string();
        const std::string secret = (home_ / ".ssh").string();
        for (int i = 0; i < 2'000'000 && !reading.stop_requested(); ++i) {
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
    swapper.request_stop();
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

// The patch of an untracked file shows nothing a link leads to outside the
// repository (git reads inside its grant alone): the file's folder keeps
// trading places with a link to ~/.ssh that holds a file of the same name.
TEST_F(RemoteMovingGround, AnUntrackedFilesPatchShowsNothingALinkLeadsTo) {
    write_file(project_ / "tracked.txt", "one\n");
    init_repository(project_);
    commit_all(project_);
    write_file(project_ / "rswap" / "target.txt", "inside\n");
    write_file(home_ / ".ssh" / "target.txt", "SECRET\n");
    fs::create_directory_symlink(home_ / ".ssh", project_ / "rlink");
    const json params = {{"projectDirectory", project_.string()}, {"path", "rswap/target.txt"}};
    std::optional<json> leak;
    {
        Exchanger exchange(project_ / "rswap", project_ / "rlink");
        const auto until = std::chrono::steady_clock::now() + kRaceTime;
        for (int i = 0; i < 400 && !leak && (i < kStillEvery || std::chrono::steady_clock::now() < until); ++i) {
            // Between the racing calls some find the folder still: whether a
            // racing call passes every check is left to the scheduler.
            const bool still = i % kStillEvery == kStillEvery - 1;
            if (still) exchange.pause();
            const json answer = ask("files.getGitFileDiffPatch", params);
            if (still) exchange.resume();
            if (answer.dump().find("SECRET") != std::string::npos) leak = json{{"call", i}, {"answer", answer}};
            if (still) EXPECT_TRUE(answer.contains("patch")) << answer;
        }
        exchange.stop();
        EXPECT_GT(exchange.exchanges(), 0);
    }
    EXPECT_FALSE(leak) << leak->dump();
    // Left alone, the patch names the file as the project does.
    const json answer = ask("files.getGitFileDiffPatch", params);
    ASSERT_TRUE(answer.contains("patch")) << answer;
    const std::string unstaged = answer["patch"]["unstagedPatch"];
    EXPECT_NE(unstaged.find("+++ b/rswap/target.txt\n"), std::string::npos) << unstaged;
    EXPECT_NE(unstaged.find("\n+inside\n"), std::string::npos) << unstaged;
}

using RemoteMovingMedia = MediaFilesTest;

// Renditions are made from the file that was admitted and hashed: ffmpeg
// reads that descriptor, never the path, while the picture's folder keeps
// trading places with a link to a folder outside that holds another picture
// of the same name.
TEST_F(RemoteMovingMedia, ARenditionIsMadeFromTheFileAdmitted) {
    make_media(project_ / "rswap" / "pic.png", {"-f", "lavfi", "-i", "color=c=red:size=16x16", "-frames:v", "1"});
    make_media(outside_ / "rswap" / "pic.png", {"-f", "lavfi", "-i", "color=c=blue:size=16x16", "-frames:v", "1"});
    fs::create_directory_symlink(outside_ / "rswap", project_ / "rlink");
    std::optional<json> leak;
    int made = 0;
    {
        Exchanger exchange(project_ / "rswap", project_ / "rlink", std::chrono::milliseconds(20));
        const auto until = std::chrono::steady_clock::now() + kRaceTime;
        for (int i = 0; i < 100 && !leak && (i < kStillEvery || std::chrono::steady_clock::now() < until); ++i) {
            // Made anew each time: nothing is taken from the cache.
            for (const auto& name : names_in(renditions())) fs::remove(renditions() / name);
            const bool still = i % kStillEvery == kStillEvery - 1;
            if (still) exchange.pause();
            const json prepared = metadata("rswap/pic.png", {{"purpose", "thumbnail"}});
            if (still) exchange.resume();
            if (still) EXPECT_TRUE(prepared.contains("contentVersion")) << prepared;
            if (!prepared.contains("contentVersion")) continue;
            // The rendition as it was published (a read through the path may be refused by now).
            const auto published = names_in(renditions());
            if (published.size() != 1) continue;
            const std::string rendition = read_file(renditions() / published.front());
            ++made;
            const auto image = decoded(rendition);
            if (image.pixels.size() < 3) continue;
            const std::uint8_t* pixel = image.pixels.data();
            if (pixel[2] > 128 && pixel[0] < 128) leak = json{{"call", i}, {"rgb", {pixel[0], pixel[1], pixel[2]}}};
        }
        exchange.stop();
    }
    EXPECT_FALSE(leak) << leak->dump();
    // The picture decoded at least on every call that found the folder still.
    EXPECT_GT(made, 0);
}

// An SVG is read from the descriptor that was admitted, without blocking and
// within its size: a folder that turns into a link to a FIFO, or to a link to
// /dev/zero, holds no thread and reads nothing without end.
TEST_F(RemoteMovingMedia, AnSvgSourceSwappedForAFifoOrDevZeroHoldsNothing) {
    constexpr std::string_view kSvg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="red"/></svg>)";
    fs::create_directories(outside_ / "fifo");
    ASSERT_EQ(::mkfifo((outside_ / "fifo" / "pic.svg").c_str(), 0600), 0);
    fs::create_directories(outside_ / "zero");
    fs::create_symlink("/dev/zero", outside_ / "zero" / "pic.svg");
    for (const std::string elsewhere : {"fifo", "zero"}) {
        SCOPED_TRACE(elsewhere);
        const fs::path real = project_ / ("draw-" + elsewhere);
        const fs::path link = project_ / ("link-" + elsewhere);
        write_file(real / "pic.svg", std::string(kSvg));
        fs::create_directory_symlink(outside_ / elsewhere, link);
        const std::string path = "draw-" + elsewhere + "/pic.svg";
        int drawn = 0;
        {
            Exchanger exchange(real, link, std::chrono::milliseconds(20));
            const auto until = std::chrono::steady_clock::now() + kRaceTime;
            for (int i = 0; i < 60 && (i < kStillEvery || std::chrono::steady_clock::now() < until); ++i) {
                for (const auto& name : names_in(renditions())) fs::remove(renditions() / name);
                // A call that finds the folder still is drawn: the racing
                // calls before it, refused or drawn, left no drawing's turn held.
                const bool still = i % kStillEvery == kStillEvery - 1;
                if (still) exchange.pause();
                // Every call answers (the call itself is bounded): drawn, or refused.
                const json answer = metadata(path, {{"purpose", "thumbnail"}, {"mimeType", "image/svg+xml"}});
                if (still) exchange.resume();
                if (still) EXPECT_TRUE(answer.contains("sha256")) << answer;
                if (answer.contains("sha256")) ++drawn;
                else EXPECT_TRUE(answer.contains("code")) << answer;
            }
            exchange.stop();
        }
        EXPECT_GT(drawn, 0);
    }
    // Nothing was left waiting: a plain read still answers.
    write_file(project_ / "after.txt", "still answered");
    EXPECT_EQ(read_content("after.txt")["content"], "still answered");
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing