// Preview metadata and fingerprints through the remote API: what the phone is
// told about a file, a file that changes or is replaced while it is hashed,
// the size limit of rendition sources, how a derived file is published, and
// what the requests read again of a file they hashed before (told apart by
// the bytes the fingerprints read).
#include "media_fixture.hpp"

#include "commands/filesystem/content/text_files.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "remote_api/handlers/files/content/preview_source.hpp"
#include "utils/content/hashing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using PreviewMetadata = MediaFilesTest;
using content::FingerprintStage;
using content::ScopedFingerprintHookForTests;

std::uint64_t modified_ms(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(PreviewMetadata, AFileIsDescribedByItsHashSizeTypeVersionAndTime) {
    const std::string bytes(300'000, 'x');  // more than one hashing block
    write_file(project_ / "clip.MP3", bytes);
    write_file(project_ / "empty.bin", "");
    fs::create_directories(project_ / "folder");
    write_file(outside_ / "secret.png", "p");

    const fs::path clip = project_ / "clip.MP3";
    EXPECT_EQ(metadata("clip.MP3"),
              (json{{"sha256", utils::content::sha256_hash(bytes)},
                    {"byteCount", bytes.size()},
                    {"mimeType", "audio/mpeg"},
                    {"contentVersion", utils::content::hash_string(fmt::format("{}:{}:{}", clip.string(), bytes.size(), modified_ms(clip)))},
                    {"modifiedAt", modified_ms(clip)}}));
    const json empty = metadata("empty.bin", {{"mimeType", " Application/Octet-Stream "}});
    EXPECT_EQ(empty["sha256"], kEmptySha);
    EXPECT_EQ(empty["byteCount"], 0);
    EXPECT_EQ(empty["mimeType"], "application/octet-stream");
    EXPECT_EQ(empty["contentVersion"].get<std::string>().size(), 32u);
    EXPECT_EQ(metadata("empty.bin")["mimeType"], nullptr);

    EXPECT_EQ(metadata("folder"), refusal(-32602, "Preview target must be a file"));
    EXPECT_EQ(metadata((outside_ / "secret.png").string()), refusal(-32602, kOutside));
    EXPECT_EQ(metadata((outside_ / "secret.png").string(), {{"allowExternalMedia", true}}), refusal(-32602, kOutside));
    EXPECT_EQ(metadata(" "), refusal(-32602, "Missing param: path"));
    EXPECT_EQ(metadata("clip.MP3", {{"purpose", "full"}}),
              refusal(-32602, "Invalid files.getPreviewMetadata params: unknown variant `full`, expected one of "
                              "`thumbnail`, `inline`, `display`"));
}

TEST_F(PreviewMetadata, AFileThatGrowsOrIsReplacedWhileHashedIsRefused) {
    const fs::path file = project_ / "track.mp3";
    write_file(file, std::string(600'000, 'a'));
    {
        ScopedFingerprintHookForTests grow([&](const fs::path& path, FingerprintStage stage) {
            if (stage == FingerprintStage::FirstBlockHashed && path == file) std::ofstream(file, std::ios::app) << "more";
        });
        EXPECT_EQ(metadata("track.mp3"), refusal(-32003, "File changed while checking the preview. Open it again."));
    }
    {
        // A writer that keeps appending does not keep the hash reading: it
        // stops one block past the size the file was opened with.
        ScopedFingerprintHookForTests grow([&](const fs::path& path, FingerprintStage stage) {
            if (stage == FingerprintStage::FirstBlockHashed && path == file) fs::resize_file(file, 256u << 20);
        });
        const auto before = content::preview_bytes_hashed_for_tests();
        EXPECT_EQ(metadata("track.mp3"), refusal(-32003, "File changed while checking the preview. Open it again."));
        EXPECT_LE(content::preview_bytes_hashed_for_tests() - before, 600'000u + 262'144u);
        fs::resize_file(file, 600'000);
    }
    {
        // The same size and time under the path, but another file.
        ScopedFingerprintHookForTests replace([&](const fs::path& path, FingerprintStage stage) {
            if (stage != FingerprintStage::FirstBlockHashed || path != file) return;
            const fs::path other = project_ / "other.tmp";
            write_file(other, std::string(600'004, 'b'));
            fs::rename(other, file);
        });
        EXPECT_EQ(metadata("track.mp3"), refusal(-32003, "File was replaced while checking the preview. Open it again."));
    }
    EXPECT_EQ(metadata("track.mp3")["byteCount"], 600'004);
}

TEST_F(PreviewMetadata, RenditionSourcesAreCheckedBeforeAnythingIsHashed) {
    write_file(project_ / "notes.txt", "text");
    write_file(project_ / "untyped", "x");
    // Sparse: the size check reads the size alone.
    const fs::path huge = project_ / "huge.mp4";
    write_file(huge, "");
    fs::resize_file(huge, 1'073'741'825);
    std::atomic<int> fingerprints = 0;
    ScopedFingerprintHookForTests count([&](const fs::path&, FingerprintStage stage) {
        if (stage == FingerprintStage::Opening) ++fingerprints;
    });
    EXPECT_EQ(metadata("notes.txt", {{"purpose", "thumbnail"}, {"mimeType", "text/plain"}}),
              refusal(-32602, "Media rendition source must be an image, audio, or video"));
    EXPECT_EQ(metadata("untyped", {{"purpose", "inline"}}),
              refusal(-32602, "Media rendition source must have an image, audio, or video MIME type"));
    EXPECT_EQ(metadata("huge.mp4", {{"purpose", "display"}}),
              refusal(-32602, "The media source preview is too large for mobile. Limit: 1024 MB."));
    EXPECT_EQ(fingerprints, 0);
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});

    fs::resize_file(huge, 1'073'741'824);
    EXPECT_TRUE(content::ensure_remote_read_size(fs::file_size(huge), "media source", 1'073'741'824));
    EXPECT_FALSE(content::ensure_remote_read_size(fs::file_size(huge) + 1, "media source", 1'073'741'824));
}

// A file hashed once is read again only when what identifies its content
// changed. The files here are trusted to their times as soon as they are
// written; before each change the test waits until the file system's clock
// has moved past the file's last change, so that the change shows in its
// times as it does for a file written long before.
class PreviewHashMemory : public MediaFilesTest {
protected:
    static constexpr std::uint64_t kSize = 6 * 1024 * 1024;

    void SetUp() override {
        MediaFilesTest::SetUp();
        video_ = project_ / "large.mp4";
        write_file(video_, "");
        fs::resize_file(video_, kSize);  // sparse
    }
    // The request's answer, and how many bytes its fingerprints read.
    std::pair<json, std::uint64_t> asked(json extra = json::object()) {
        const auto before = content::preview_bytes_hashed_for_tests();
        json answer = metadata("large.mp4", std::move(extra));
        return {std::move(answer), content::preview_bytes_hashed_for_tests() - before};
    }
    static struct timespec changed_at(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ctim;
    }
    // Bounded: a clock tick of the file system is a few milliseconds.
    void wait_past_last_change(const fs::path& path) {
        const auto last = changed_at(path);
        const fs::path probe = root_ / "clock-probe";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            write_file(probe, "tick");
            const auto now = changed_at(probe);
            if (now.tv_sec > last.tv_sec || (now.tv_sec == last.tv_sec && now.tv_nsec > last.tv_nsec)) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file system's clock did not move";
        }
    }
    static std::string whole(const fs::path& path) {
        std::string bytes(fs::file_size(path), '\0');
        std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    static void set_modified(const fs::path& path, struct timespec at) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static struct timespec modified_at(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mtim;
    }

    content::ScopedPreviewRecentChangeForTests trusted_{std::chrono::nanoseconds(0)};
    fs::path video_;
};

TEST_F(PreviewHashMemory, AnUnchangedFileIsHashedOnceForEveryRequest) {
    auto fake = fake_ffmpeg("--fake-output-bytes 64");
    const auto [described, first] = asked();
    EXPECT_EQ(described["sha256"], utils::content::sha256_hash(std::string(kSize, '\0')));
    EXPECT_EQ(first, kSize);
    EXPECT_EQ(asked(), std::pair(described, std::uint64_t{0}));

    // Neither the thumbnail's source nor its check at publication reads the
    // video again: only the rendition is hashed, made or found (each use of a
    // rendition is marked in its times).
    const auto [thumbnail, made] = asked({{"purpose", "thumbnail"}});
    ASSERT_EQ(thumbnail["mimeType"], "image/jpeg") << thumbnail;
    EXPECT_EQ(thumbnail["contentVersion"], described["sha256"]);
    EXPECT_EQ(made, 64u);
    EXPECT_EQ(asked({{"purpose", "thumbnail"}}), std::pair(thumbnail, std::uint64_t{64}));
    // A stream of the video itself, passed through, reads nothing either.
    const auto before = content::preview_bytes_hashed_for_tests();
    const json stream = ask("files.prepareMediaStream",
                            {{"projectDirectory", project_.string()}, {"path", "large.mp4"}, {"targetPlatform", "android"}});
    ASSERT_EQ(stream["contentVersion"], described["sha256"]) << stream;
    EXPECT_EQ(content::preview_bytes_hashed_for_tests() - before, 0u);
}

TEST_F(PreviewHashMemory, AChangedFileIsHashedAgain) {
    const struct {
        const char* change;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a byte appended", [](const fs::path& file) { std::ofstream(file, std::ios::app) << 'x'; }},
        {"rewritten in place, its modification time put back",
         [](const fs::path& file) {
             const auto kept = modified_at(file);
             {
                 std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
                 out.seekp(4096);
                 out << "other bytes";
             }
             set_modified(file, kept);
         }},
        {"replaced by a file of the same size and time",
         [this](const fs::path& file) {
             const fs::path other = root_ / "other.mp4";
             write_file(other, std::string(fs::file_size(file), 'r'));
             set_modified(other, modified_at(file));
             fs::rename(other, file);
         }},
    };
    ASSERT_EQ(asked().second, kSize);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        wait_past_last_change(video_);
        c.make(video_);
        const std::uint64_t size = fs::file_size(video_);
        const auto [described, hashed] = asked();
        EXPECT_EQ(described["sha256"], utils::content::sha256_hash(whole(video_)));
        EXPECT_EQ(hashed, size);
        EXPECT_EQ(asked(), std::pair(described, std::uint64_t{0}));
    }
}

TEST_F(PreviewHashMemory, AFileChangedJustBeforeItsHashingIsReadEveryTime) {
    // A second write in the same tick of the file system's clock would keep
    // its times: within the margin they prove nothing.
    const content::ScopedPreviewRecentChangeForTests recent(std::chrono::hours(1));
    EXPECT_EQ(asked().second, kSize);
    EXPECT_EQ(asked().second, kSize);
}

// The program's own margin, which the fixture above sets aside: a file last
// changed a second before its hash begins is read again every time; one
// changed three seconds before is trusted to its times once hashed. The
// fingerprints' clock is set from the file's change time, not waited out.
using PreviewHashMargin = MediaFilesTest;

TEST_F(PreviewHashMargin, AFileChangedASecondBeforeItsHashIsReadAgain) {
    const std::string bytes(100'000, 'm');
    const fs::path clip = project_ / "margin.mp4";
    write_file(clip, bytes);
    struct stat st {};
    ASSERT_EQ(::stat(clip.c_str(), &st), 0);
    const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    // The bytes one request's fingerprint reads when it begins `since` the file's last change.
    const auto hashed = [&](std::chrono::milliseconds since) {
        const content::ScopedPreviewClockAheadForTests later(changed + since - std::chrono::system_clock::now());
        const auto before = content::preview_bytes_hashed_for_tests();
        EXPECT_EQ(metadata("margin.mp4")["sha256"], utils::content::sha256_hash(bytes));
        return content::preview_bytes_hashed_for_tests() - before;
    };
    EXPECT_EQ(hashed(1000ms), bytes.size());
    EXPECT_EQ(hashed(1000ms), bytes.size());
    EXPECT_EQ(hashed(3000ms), bytes.size());
    EXPECT_EQ(hashed(3000ms), 0u);
}

TEST_F(PreviewHashMemory, ASourceEditedWhileItsRenditionIsMadeIsNotPublishedThoughItsSizeAndTimeAreKept) {
    auto fake = fake_ffmpeg("--fake-output");
    ASSERT_EQ(asked().second, kSize);
    wait_past_last_change(video_);
    std::atomic<int> opened = 0;
    // The first fingerprint names the rendition (from memory); the
    // publication's finds the source rewritten under its old size and time.
    ScopedFingerprintHookForTests edit([&](const fs::path& path, FingerprintStage stage) {
        if (path != video_ || stage != FingerprintStage::Opening || ++opened != 2) return;
        const auto kept = modified_at(video_);
        {
            std::fstream out(video_, std::ios::in | std::ios::out | std::ios::binary);
            out << "edited";
        }
        set_modified(video_, kept);
    });
    EXPECT_EQ(metadata("large.mp4", {{"purpose", "thumbnail"}}),
              refusal(-32003, "File changed while preparing the preview. Open it again."));
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
}

// A large source whose hash is not known yet is converted while it is
// hashed; what was made is published only for the bytes that were hashed.
class LargeRenditionSource : public PreviewHashMemory {
protected:
    void SetUp() override {
        PreviewHashMemory::SetUp();
        fs::resize_file(video_, 40 * 1024 * 1024);
        pid_file_ = root_ / "ffmpeg.pid";
    }
    // Bounded: true once the fake ffmpeg has written its process id.
    bool ffmpeg_started() const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(pid_file_)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    fs::path pid_file_;
};

TEST_F(LargeRenditionSource, IsHashedWhileItsRenditionIsMade) {
    auto fake = fake_ffmpeg("--fake-output-bytes 64 --fake-pid " + pid_file_.string());
    std::atomic<bool> overlapped = false;
    // The hash goes on only once ffmpeg runs: made one after the other, the
    // rendition would never start.
    ScopedFingerprintHookForTests wait([&](const fs::path& path, FingerprintStage stage) {
        if (path == video_ && stage == FingerprintStage::FirstBlockHashed && !overlapped) overlapped = ffmpeg_started();
    });
    const auto [thumbnail, hashed] = asked({{"purpose", "thumbnail"}});
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(thumbnail["contentVersion"], utils::content::sha256_hash(std::string(40 * 1024 * 1024, '\0')));
    EXPECT_EQ(thumbnail["byteCount"], 64) << thumbnail;
    // The source once, the rendition once; its publication from memory.
    EXPECT_EQ(hashed, 40u * 1024 * 1024 + 64);
    EXPECT_EQ(names_in(renditions()).size(), 1u);
    EXPECT_FALSE(holds_temporary(renditions()));
}

TEST_F(LargeRenditionSource, ARenditionFoundOnceItsNameIsKnownIsKeptWhateverTheNewRunGives) {
    // Nothing remembered, as after a restart: each request converts while it hashes.
    const content::ScopedPreviewRecentChangeForTests recent(std::chrono::hours(1));
    json first;
    {
        auto fake = fake_ffmpeg("--fake-output-bytes 64");
        first = metadata("large.mp4", {{"purpose", "thumbnail"}});
        ASSERT_EQ(first["mimeType"], "image/jpeg") << first;
    }
    for (const char* options : {"--fake-exit 1", "--fake-output-bytes 99"}) {
        SCOPED_TRACE(options);
        auto fake = fake_ffmpeg(options);
        EXPECT_EQ(metadata("large.mp4", {{"purpose", "thumbnail"}}), first);
        EXPECT_EQ(names_in(renditions()).size(), 1u);
        EXPECT_FALSE(holds_temporary(renditions()));
    }
}

TEST_F(LargeRenditionSource, EditedWhileItsRenditionIsMadeIsNotPublished) {
    ASSERT_EQ(asked().second, 40u * 1024 * 1024);
    const struct {
        const char* when;
        FingerprintStage stage;
        int fingerprint;  // which of the request's: 1 names the rendition, 2 checks it at publication
    } cases[] = {
        {"once it is open, before it is hashed", FingerprintStage::Opened, 1},
        {"while it is hashed", FingerprintStage::FirstBlockHashed, 1},
        {"before its publication", FingerprintStage::Opening, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        fs::remove(pid_file_);
        auto fake = fake_ffmpeg("--fake-output-bytes 64 --fake-pid " + pid_file_.string());
        // Zeros again, but changed: not remembered, so this request converts while it hashes.
        wait_past_last_change(video_);
        fs::resize_file(video_, 0);
        fs::resize_file(video_, 40 * 1024 * 1024);
        wait_past_last_change(video_);
        std::atomic<int> seen = 0;
        std::atomic<bool> edited = false;
        // Rewritten under its old size and modification time: only its
        // change time tells.
        ScopedFingerprintHookForTests edit([&](const fs::path& path, FingerprintStage stage) {
            if (path != video_ || stage != c.stage || ++seen != c.fingerprint) return;
            if (c.stage == FingerprintStage::FirstBlockHashed) ASSERT_TRUE(ffmpeg_started());
            const auto kept = modified_at(video_);
            {
                std::fstream out(video_, std::ios::in | std::ios::out | std::ios::binary);
                out << "edited";
            }
            set_modified(video_, kept);
            edited = true;
        });
        EXPECT_EQ(metadata("large.mp4", {{"purpose", "thumbnail"}}),
                  refusal(-32003, "File changed while preparing the preview. Open it again."));
        EXPECT_TRUE(edited);
        EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
    }
}

class PreviewPublication : public MediaFilesTest {
protected:
    void SetUp() override {
        MediaFilesTest::SetUp();
        source_ = project_ / "source.png";
        write_file(source_, "source bytes");
        sha_ = utils::content::sha256_hash(std::string_view("source bytes"));
        fs::create_directories(renditions());
        final_ = renditions() / "thumbnail-x.jpg";
    }
    fs::path temporary(std::string bytes) {
        const fs::path path = renditions() / (".preview-" + std::to_string(++made_) + ".tmp");
        write_file(path, bytes);
        return path;
    }
    template <class T>
    static T await(platform::async::Task<T> task) {
        auto done = platform::async::block_on(platform::async::Runtime::global(), std::move(task), 60s);
        if (!done) throw std::runtime_error("task did not finish");
        return std::move(*done);
    }
    fs::path source_, final_;
    std::string sha_;
    int made_ = 0;
};

TEST_F(PreviewPublication, AFilePublishedIsKeptAndLaterOnesDiscarded) {
    EXPECT_TRUE(await(content::publish_verified_preview(source_, sha_, temporary("first"), final_)));
    EXPECT_TRUE(await(content::publish_verified_preview(source_, sha_, temporary("second"), final_)));
    EXPECT_EQ(read_file(final_), "first");
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{"thumbnail-x.jpg"});
}

TEST_F(PreviewPublication, TwoConcurrentPublicationsBothSucceedWithOneFileInPlace) {
    for (int round = 0; round < 20; ++round) {
        fs::remove(final_);
        const fs::path a = temporary("a"), b = temporary("b");
        bool a_ok = false, b_ok = false;
        std::jthread other([&] { a_ok = await(content::publish_verified_preview(source_, sha_, a, final_)).has_value(); });
        b_ok = await(content::publish_verified_preview(source_, sha_, b, final_)).has_value();
        other.join();
        EXPECT_TRUE(a_ok);
        EXPECT_TRUE(b_ok);
        const std::string kept = read_file(final_);
        EXPECT_TRUE(kept == "a" || kept == "b") << kept;
        EXPECT_EQ(names_in(renditions()), std::vector<std::string>{"thumbnail-x.jpg"});
    }
}

TEST_F(PreviewPublication, ASourceChangedSinceTheStartIsNotPublished) {
    const fs::path output = temporary("stale");
    write_file(source_, "edited bytes");
    EXPECT_EQ(await(content::publish_verified_preview(source_, sha_, output, final_)).error().message,
              "File changed while preparing the preview. Open it again.");
    EXPECT_FALSE(fs::exists(final_));
    // Left to its creator, whose temporary file removes itself.
    EXPECT_TRUE(fs::exists(output));
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
