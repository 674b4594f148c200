// Pasted items and finished uploads on real files: where they go, what they
// are named, and that a stored upload is never replaced.
#include "commands/media/images/storage/storage.hpp"

#include "commands/media/media_commands_fixture.hpp"
#include "platform/async/runtime.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

namespace tovalo::commands::media::images::storage {
namespace {

namespace fs = std::filesystem;
using std::optional;
using std::string;

// Calls the storage operations directly and blocks until each is done, without going through the
// dispatcher. The fake shell supplies the data folder that the stored files end up in.
class PastedStorageTest : public testing::MediaCommandsTest {
protected:
    Result<string> paste(string session, optional<string> name, optional<string> mime, std::vector<std::uint8_t> bytes) {
        return await(save_pasted_image_bytes(shell_, std::move(session), std::nullopt, std::move(name),
                                             std::move(mime), std::move(bytes)));
    }
    // Unlike a paste, which hands over its bytes in memory, a finish names a source file on disk
    // and an upload id that fixes the stored name.
    Result<string> finish(string session, string upload, optional<string> name, optional<string> mime,
                          fs::path source) {
        return await(save_pasted_attachment_file(shell_, std::move(session), std::move(upload), std::move(name),
                                                 std::move(mime), std::move(source)));
    }
    // Takes the folder name already cleaned, so the tests spell out the expected result and do not
    // compute it with the code under test.
    fs::path folder(std::string_view component) const { return local_data() / "pasted-images" / component; }
    // Writing the same name again truncates the earlier file, so a loop may ask for "part" in
    // every round.
    fs::path source(std::string_view name, std::string_view bytes) {
        auto path = dir_.path() / "incoming" / name;
        write_file(path, bytes);
        return path;
    }
};

TEST_F(PastedStorageTest, APasteLandsInItsSessionsFolderUnderAFreshName) {
    // Four bytes are not a complete image, and the paste still succeeds: the content is stored as
    // it comes, without being decoded.
    const std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G'};
    const struct {
        string session;
        string component;
    } sessions[] = {{"", "unknown-session"}, {"...", "unknown-session"}, {"../../x", "______x"}, {"s-1", "s-1"}};
    for (const auto& s : sessions) {
        // The name and the type disagree on purpose. The name wins, so the stored file ends in
        // ".png" although the type says JPEG.
        auto stored = paste(s.session, string("Photo.PNG"), string("image/jpeg"), bytes);
        ASSERT_TRUE(stored) << stored.error().to_string();
        const fs::path path(*stored);
        EXPECT_EQ(path.parent_path(), folder(s.component)) << s.session;
        EXPECT_TRUE(path.filename().string().starts_with("tovalo-image-")) << *stored;
        EXPECT_EQ(path.extension(), ".png");
        EXPECT_EQ(read_file(path), string(bytes.begin(), bytes.end()));
    }
    // The same bytes pasted again are a second file.
    auto again = paste("s-1", std::nullopt, string("video/quicktime"), bytes);
    ASSERT_TRUE(again);
    EXPECT_TRUE(fs::path(*again).filename().string().starts_with("tovalo-video-"));
    EXPECT_EQ(fs::path(*again).extension(), ".mov");
    // One file comes from the loop's last round, which also used "s-1", and one from the second
    // paste.
    EXPECT_EQ(names_in(folder("s-1")).size(), 2u);
}

// The order of the checks shows on disk. Empty data is refused before anything is created, while
// the type is looked at only once the session's folder exists, so a refused type leaves an empty
// folder behind.
TEST_F(PastedStorageTest, AnEmptyPasteFailsBeforeAnyFolderIsMadeAndARefusedTypeAfter) {
    auto empty = paste("s-1", string("a.png"), std::nullopt, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), AppError::validation_error("Clipboard image data was empty"));
    EXPECT_FALSE(fs::exists(local_data() / "pasted-images"));

    auto refused = paste("s-1", std::nullopt, string("image/jpg"), {1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: Unsupported attachment MIME type: image/jpg");
    EXPECT_TRUE(fs::is_directory(folder("s-1")));
    EXPECT_TRUE(names_in(folder("s-1")).empty());
}

TEST_F(PastedStorageTest, AFolderThatCannotBeMadeIsNamed) {
    // A regular file in the place of the parent folder makes creating the session's folder below
    // it fail.
    write_file(local_data() / "pasted-images", "a file where the folder goes");
    auto stored = paste("s-1", string("a.png"), std::nullopt, {1});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), ErrorKind::FileSystemError);
    // Only the start of the message is compared, because the rest is the system's own wording.
    EXPECT_TRUE(stored.error().detail().starts_with("Failed to create attachments directory \"" +
                                                     folder("s-1").string() + "\": "))
        << stored.error().detail();
}

TEST_F(PastedStorageTest, FinishingAnUploadAgainGivesTheSamePathAndWritesNothing) {
    const auto upload = source("part", "uploaded bytes");
    auto first = finish("s-1", "up/1", string("Clip.MP4"), std::nullopt, upload);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(fs::path(*first), folder("s-1") / "tovalo-upload-up_1.mp4");
    // The file's state after the first finish is kept for comparison. Replacing the file by a
    // rename would change the inode, and writing into it again would change the modification time.
    struct stat before {};
    ASSERT_EQ(::stat(first->c_str(), &before), 0);

    auto second = finish("s-1", "up/1", string("Clip.MP4"), std::nullopt, upload);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(*second, *first);
    struct stat after {};
    ASSERT_EQ(::stat(second->c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(*first), "uploaded bytes");
    // A single name in the folder also shows that neither finish left a temporary file.
    EXPECT_EQ(names_in(folder("s-1")), std::vector<string>{"tovalo-upload-up_1.mp4"});
    EXPECT_TRUE(fs::exists(upload)); // the caller's to remove
}

TEST_F(PastedStorageTest, FinishesRacingForOneUploadAllGetThePathOfOneUnchangedFile) {
    // Three megabytes make each copy take a while, which gives the six finishes room to overlap.
    const string bytes(3 * 1024 * 1024, 'v');
    const auto upload = source("part", bytes);
    constexpr int kFinishes = 6;
    std::vector<std::future<Result<string>>> finishes;
    for (int i = 0; i < kFinishes; ++i) {
        // The lambda captures by reference, which works because the vector of futures is declared
        // after the upload path and so destroyed first. A future from std::async waits for its
        // thread on destruction, so even a failed assertion cannot leave a thread using a dead
        // path.
        finishes.push_back(std::async(std::launch::async, [&] {
            return finish("s-1", "race", std::nullopt, string("video/mp4"), upload);
        }));
    }
    // Losing the race is not an error: a finish that finds the file already stored, with the same
    // content, answers with its path like the winner.
    for (auto& f : finishes) {
        auto path = f.get();
        ASSERT_TRUE(path) << path.error().to_string();
        EXPECT_EQ(fs::path(*path), folder("s-1") / "tovalo-upload-race.mp4");
    }
    // The whole content is compared, so a file that was published half copied or written by two
    // finishes at once would show here.
    EXPECT_EQ(read_file(folder("s-1") / "tovalo-upload-race.mp4"), bytes);
    EXPECT_EQ(names_in(folder("s-1")), std::vector<string>{"tovalo-upload-race.mp4"});
}

TEST_F(PastedStorageTest, AnotherFileAtTheDestinationIsRefusedAndKept) {
    const auto destination = folder("s-1") / "tovalo-upload-u.png";
    const struct {
        string label;
        // The upload is four bytes long. "AAAA" has the same size, so only comparing content can
        // reject it, while "AAAAA" already differs in size.
        string stored;
    } cases[] = {{"same size, other bytes", "AAAA"}, {"other size", "AAAAA"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Writing straight to the destination resets it for each round, since the refused finish
        // must leave the previous content there.
        write_file(destination, c.stored);
        auto finished = finish("s-1", "u", string("x.png"), std::nullopt, source("part", "BBBB"));
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(),
                  AppError::validation_error("Existing attachment destination has different size or content"));
        EXPECT_EQ(read_file(destination), c.stored);
        // The refusal must also remove whatever temporary copy it made, so the destination is the
        // only name left.
        EXPECT_EQ(names_in(folder("s-1")), std::vector<string>{"tovalo-upload-u.png"});
    }
}

TEST_F(PastedStorageTest, AnEmptyOrMissingSourceFailsBeforeItsFolderIsMade) {
    // The source is inspected before the destination is prepared. Both failures come first, and
    // the single check at the end covers them together: no folder was made by either.
    auto empty = finish("s-1", "u", string("x.png"), std::nullopt, source("empty", ""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), AppError::validation_error("Attachment data was empty"));
    const auto missing_path = dir_.path() / "incoming" / "gone";
    auto missing = finish("s-1", "u", string("x.png"), std::nullopt, missing_path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::FileSystemError);
    EXPECT_TRUE(missing.error().detail().starts_with("Failed to inspect attachment \"" + missing_path.string() + "\": "))
        << missing.error().detail();
    EXPECT_FALSE(fs::exists(local_data() / "pasted-images"));
}

TEST_F(PastedStorageTest, AFailedCopyLeavesNoTemporaryFile) {
    // A folder as the source: its size is not zero, but it cannot be copied.
    const auto not_a_file = dir_.path() / "incoming" / "folder";
    fs::create_directories(not_a_file);
    write_file(not_a_file / "inside", "x");
    auto finished = finish("s-1", "u", string("x.png"), std::nullopt, not_a_file);
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().detail().starts_with("Failed to copy attachment from ")) << finished.error().detail();
    // An absent folder would also list as empty, so this proves only that nothing was left behind,
    // not that the folder was made.
    EXPECT_TRUE(names_in(folder("s-1")).empty());
}

TEST_F(PastedStorageTest, TheCommitNeverReplacesAStoredFile) {
    const auto stored = source("stored", "first finish");
    const auto temp = source("temp", "second finish");
    // The refusal is a returned error code, not an exception, and the existing file wins. The
    // temporary file stays where it was, so removing it is up to the caller.
    EXPECT_EQ(rename_without_replacing(temp, stored), std::errc::file_exists);
    EXPECT_EQ(read_file(stored), "first finish");
    EXPECT_EQ(read_file(temp), "second finish");
    const auto free_name = dir_.path() / "incoming" / "free";
    // A false error code means success here: the file has moved to the free name and no longer
    // exists under the old one.
    EXPECT_FALSE(rename_without_replacing(temp, free_name));
    EXPECT_EQ(read_file(free_name), "second finish");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(PastedStorageTest, FilesMatchBySizeThenDigest) {
    const auto a = source("a", "same");
    const auto b = source("b", "same");
    const auto c = source("c", "SAME");
    // A match is success and a mismatch is an error result, not a false value. The files "same"
    // and "SAME" have equal sizes, so it takes the digest to tell them apart.
    EXPECT_TRUE(ensure_files_match(a, b));
    EXPECT_FALSE(ensure_files_match(a, c));
    EXPECT_EQ(sha256_file(a), sha256_file(b));
    EXPECT_EQ(*sha256_file(source("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The second argument is the file already stored, which is why its absence is reported as an
    // "existing attachment" that could not be inspected.
    auto gone = ensure_files_match(a, dir_.path() / "gone");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().detail().starts_with("Failed to inspect existing attachment")) << gone.error().detail();
}

TEST_F(PastedStorageTest, AnApplicationWithoutADataFolderIsRefused) {
    // This is a changed copy of the shell's folders, so it has to be set back on the shell before
    // the paste. An empty path stands for a data folder that could not be resolved.
    auto dirs = shell_->directories();
    dirs.local_data.clear();
    shell_->set_directories(dirs);
    auto stored = paste("s-1", string("a.png"), std::nullopt, {1});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), ErrorKind::FileSystemError);
    EXPECT_TRUE(stored.error().detail().starts_with("Unable to resolve app data directory: "));
}

} // namespace
} // namespace tovalo::commands::media::images::storage
