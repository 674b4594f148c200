/*
 * Checks how an image source, given as a data URL or a file path, becomes a timeline attachment. A
 * data URL is decoded into a file in a per-user folder under the system temporary directory, and
 * that file's name comes from a hash of the URL. A path is only described: name, type and kind are
 * worked out from its text. The inline tests rebuild the expected path on their own and compare it
 * with the result, then read the file back; they rely on the fixture pointing TMPDIR at a fresh
 * folder.
 */
#include "chat/timeline/attachments/attachments.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tovalo::chat::timeline::attachments {
namespace {

using contracts::ChatTimelineAttachment;
using contracts::ChatTimelineAttachmentKind;
using contracts::ChatTimelineAttachmentSource;

// "\x89PNG" and a few bytes, base64.
constexpr std::string_view kPixels = "iVBORw0KGgo=";
constexpr std::string_view kPixelBytes = "\x89PNG\r\n\x1a\n";

// A file that cannot be opened reads as an empty string, so the comparison in the caller fails.
// Binary mode keeps the bytes as they are.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every test gets its own system temporary directory, so the inline folder
// starts empty and lies inside the test's folder.
class InlineAttachments : public ::testing::Test {
protected:
    // The effective user id is part of the path, so each user has a separate folder: for id 1000
    // it is app.tovalo-1000/temp and the inline folder below that.
    std::filesystem::path folder() const {
        return dir_.path() / fmt::format("app.tovalo-{}", ::geteuid()) / "temp" / kInlineAttachmentFolderName;
    }
    // Hashes the whole URL, header included, and not the decoded bytes. Pass it already trimmed,
    // as nothing is trimmed here.
    std::filesystem::path file_for(const std::string& url, std::string_view extension) const {
        return folder() / (utils::content::hash_string(url) + "." + std::string(extension));
    }
    // Declared before tmpdir_, which needs its path, and so destroyed after it: the variable is
    // dropped before the folder goes.
    testing::TempDir dir_;
    testing::ScopedEnv tmpdir_{"TMPDIR", dir_.path().c_str()};
};

TEST_F(InlineAttachments, DataUrlBecomesAPrivateFileNamedByItsHash) {
    const std::string url = "data:image/jpeg;base64," + std::string(kPixels);
    // The blanks around the URL are trimmed before hashing, since file_for gets the bare URL and
    // still finds the file. The type image/jpeg gives the extension "jpg", which is added to the
    // given name.
    const auto attachment =
        build_image_attachment("  " + url + "\n", "item1-image-view", ChatTimelineAttachmentSource::ToolResult);
    ASSERT_TRUE(attachment);
    const auto file = file_for(url, "jpg");
    EXPECT_EQ(attachment->path, file.string());
    EXPECT_EQ(attachment->name, "item1-image-view.jpg");
    EXPECT_EQ(attachment->mime_type, "image/jpeg");
    EXPECT_EQ(attachment->kind, ChatTimelineAttachmentKind::Image);
    EXPECT_EQ(attachment->source, ChatTimelineAttachmentSource::ToolResult);
    EXPECT_FALSE(attachment->display_folder);
    EXPECT_EQ(read_file(file), kPixelBytes);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, and only the
    // owner may enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Written once: a second build finds the file and leaves it as it is.
    std::ofstream(file, std::ios::binary) << "kept";
    // The marker text would be overwritten if the build wrote again. The new name "again" does not
    // change the path, which depends on the URL alone.
    EXPECT_EQ(build_image_attachment(url, "again", ChatTimelineAttachmentSource::Pasted)->path, file.string());
    EXPECT_EQ(read_file(file), "kept");

    // The same pixels under another header are another file.
    const auto png = build_image_attachment("data:image/png;base64," + std::string(kPixels), "x",
                                            ChatTimelineAttachmentSource::Pasted);
    ASSERT_TRUE(png);
    EXPECT_NE(png->path, file.string());
    EXPECT_EQ(read_file(png->path), kPixelBytes);
}

TEST_F(InlineAttachments, HeadersDecideTypeKindAndWhetherThereIsAFile) {
    struct Case {
        std::string url;
        std::optional<std::string> mime;  // none: no attachment
        std::string extension;
        ChatTimelineAttachmentKind kind = ChatTimelineAttachmentKind::Image;
    };
    const std::string p(kPixels);
    // An empty type counts as image/png, blanks around the type are dropped, and an unknown image
    // type gets the extension "img". A PDF still counts as an image here; only a video type
    // changes the kind. The marker ";base64" must be in lower case and followed by a comma, and
    // data that does not decode gives no attachment.
    const Case cases[] = {
        {"data:;base64," + p, "image/png", "png"},
        {"data: image/gif ;base64," + p, "image/gif", "gif"},
        {"data:video/mp4;base64," + p, "video/mp4", "mp4", ChatTimelineAttachmentKind::Video},
        {"data:image/x-unknown;base64," + p, "image/x-unknown", "img"},
        {"data:application/pdf;base64," + p, "application/pdf", "pdf"},
        {"data:image/png," + p, std::nullopt, ""},
        {"data:image/png;BASE64," + p, std::nullopt, ""},
        {"data:image/png;base64", std::nullopt, ""},
        {"data:image/png;base64,iVBORw0KGgo", std::nullopt, ""},  // padding missing
        {"data:image/png;base64,iVBO Rw0K", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto attachment = build_image_attachment(c.url, "n", ChatTimelineAttachmentSource::Pasted);
        if (!c.mime) {
            EXPECT_FALSE(attachment) << c.url;
            continue;
        }
        ASSERT_TRUE(attachment) << c.url;
        EXPECT_EQ(attachment->mime_type, c.mime) << c.url;
        EXPECT_EQ(attachment->name, "n." + c.extension) << c.url;
        EXPECT_EQ(attachment->kind, c.kind) << c.url;
        // The hash covers the URL as written, so the blanks inside the gif header count, although
        // they are dropped from the type.
        EXPECT_EQ(attachment->path, file_for(c.url, c.extension).string());
    }
    EXPECT_FALSE(build_image_attachment(" \n ", "n", ChatTimelineAttachmentSource::Pasted));
}

TEST_F(InlineAttachments, PlantedEntriesAreNeitherFollowedNorReused) {
    const std::string url = "data:image/png;base64," + std::string(kPixels);
    // Creates the folder first, so that an entry can be planted under the name the build is going
    // to use.
    ASSERT_TRUE(inline_attachment_folder());
    const auto file = file_for(url, "png");
    const auto target = dir_.path() / "victim.txt";
    std::ofstream(target) << "victim";
    std::filesystem::create_symlink(target, file);

    const auto attachment = build_image_attachment(url, "n", ChatTimelineAttachmentSource::Pasted);
    ASSERT_TRUE(attachment);
    // Writing through the link would have changed this file. The link itself was replaced by a
    // regular file holding the pixels.
    EXPECT_EQ(read_file(target), "victim");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(read_file(file), kPixelBytes);

    // The symlink checks above have already run for every user; only the part that needs chown is
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << "planted";
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(build_image_attachment(url, "n", ChatTimelineAttachmentSource::Pasted));
    // The planted text is gone, unlike "kept" in the first test: a file is reused only when it
    // belongs to the current user.
    EXPECT_EQ(read_file(file), kPixelBytes);
    struct stat info {};
    // lstat looks at the entry itself, so a link would not be mistaken for the file it points to.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST(FileAttachments, PathsKeepTheirNameAndGetAnImageType) {
    struct Case {
        std::string source;
        std::string path;
        std::string name;
        std::string mime;
        ChatTimelineAttachmentKind kind;
    };
    // None of these paths is created, so the result comes from the text alone. Type and kind are
    // worked out separately: an unknown extension falls back to image/png, which is why the mp4 is
    // a Video with an image type. The fallback name is used when the last part is ".." or is not
    // valid UTF-8, while a trailing slash is ignored and gives "dir".
    const Case cases[] = {
        {" /w/shot.PNG ", "/w/shot.PNG", "shot.PNG", "image/png", ChatTimelineAttachmentKind::Image},
        {"/w/a.jpeg", "/w/a.jpeg", "a.jpeg", "image/jpeg", ChatTimelineAttachmentKind::Image},
        {"/w/clip.mp4", "/w/clip.mp4", "clip.mp4", "image/png", ChatTimelineAttachmentKind::Video},
        {"/w/noext", "/w/noext", "noext", "image/png", ChatTimelineAttachmentKind::Image},
        {"/w/doc.pdf", "/w/doc.pdf", "doc.pdf", "image/png", ChatTimelineAttachmentKind::Image},
        {"/w/.png", "/w/.png", ".png", "image/png", ChatTimelineAttachmentKind::Image},
        {"/w/dir/", "/w/dir/", "dir", "image/png", ChatTimelineAttachmentKind::Image},
        {"/w/..", "/w/..", "fallback", "image/png", ChatTimelineAttachmentKind::Image},
        {"/w/\xff.png", "/w/\xff.png", "fallback", "image/png", ChatTimelineAttachmentKind::Image},
    };
    for (const auto& c : cases) {
        const auto attachment = build_image_attachment(c.source, "fallback", ChatTimelineAttachmentSource::File);
        ASSERT_TRUE(attachment) << c.source;
        // The whole struct is compared, so the empty optional member is checked along with the
        // rest.
        EXPECT_EQ(*attachment, (ChatTimelineAttachment{c.path, c.name, c.mime, std::nullopt, c.kind,
                                                       ChatTimelineAttachmentSource::File}))
            << c.source;
    }
}

// Stricter than building an attachment: a PDF or a path without an extension is a File here, while
// build_image_attachment calls both an Image. Blanks around the path and the letter case of the
// extension do not matter, so " /a/b.GIF " is an Image.
TEST(FileAttachments, KindOfPath) {
    const std::pair<const char*, ChatTimelineAttachmentKind> cases[] = {
        {"/a/b.png", ChatTimelineAttachmentKind::Image},  {" /a/b.GIF ", ChatTimelineAttachmentKind::Image},
        {"/a/b.mp4", ChatTimelineAttachmentKind::Video},  {"/a/b.pdf", ChatTimelineAttachmentKind::File},
        {"/a/b", ChatTimelineAttachmentKind::File},       {"/a/b.mp3", ChatTimelineAttachmentKind::File},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(attachment_kind_of_path(path), kind) << path;
}

} // namespace
} // namespace tovalo::chat::timeline::attachments
