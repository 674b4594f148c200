// The names of stored pastes and uploads and the raw paste command's header rule.
#include "commands/media/images/naming.hpp"

#include "commands/media/images/pasted_files.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tovalo::commands::media::images {
namespace {

using std::optional;
using std::string;

// The rows fix three points. A multi-byte character becomes one underscore, so "é1" gives "_1" and
// not "__1". Underscores are not trimmed or merged, so "../../x" keeps six of them. The fallback
// is used when the result is empty or holds nothing but underscores: "..." turns into "___" and is
// then dropped, while "_a_" stays because of its letter.
TEST(PastedFileNaming, SafeStorageComponentKeepsLettersDigitsAndHyphens) {
    const struct {
        string value;
        string component;
    } cases[] = {
        {"", "unknown-session"},          {"...", "unknown-session"},  {"../../x", "______x"},
        {"session/../x", "session____x"}, {"_a_", "_a_"},              {"é1", "_1"},
        {"a b/é", "a_b__"},               {"___", "unknown-session"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_storage_component(c.value, "unknown-session"), c.component) << c.value;
    EXPECT_EQ(safe_storage_component("..", "upload"), "upload");
    // The folder helper applies the same replacement. Dots and slashes both turn into underscores,
    // so a session id adds exactly one level below pasted-images and cannot climb out of it.
    EXPECT_EQ(session_pasted_files_dir("/d", "../../x"), std::filesystem::path("/d/pasted-images/______x"));
}

// The extension is the text after the last dot of the last path component, in lower case:
// "archive.tar.GZ" gives "gz". A trailing dot counts as an extension that is present but empty, so
// "ends-in-dot." succeeds with "" even though there is no type to fall back on.
TEST(PastedFileNaming, TheNamesLastComponentWinsOverTheMimeType) {
    const struct {
        optional<string> name;
        optional<string> mime;
        string extension;
    } cases[] = {
        {"Photo.PNG", "image/jpeg", "png"},
        {"clip", "video/quicktime", "mov"},
        {std::nullopt, "image/jpeg", "jpg"},
        {"a.png/../../x", "image/webp", "webp"},  // "x" has no dot: the type decides
        {"archive.tar.GZ", std::nullopt, "gz"},
        {"ends-in-dot.", std::nullopt, ""},
        {"notes.weird", "image/png", "weird"},  // a name's extension is not checked against the table
        {std::nullopt, "image/svg+xml", "svg"},
        {std::nullopt, "video/x-matroska", "mkv"},
    };
    for (const auto& c : cases) {
        auto extension = derive_extension(c.name, c.mime);
        ASSERT_TRUE(extension) << c.name.value_or("(none)") << ": " << extension.error().to_string();
        EXPECT_EQ(*extension, c.extension) << c.name.value_or("(none)");
    }
}

// Two different errors are told apart here: a type that is given but not in the table, and no type
// at all. The lookup compares the whole text, so upper case or a "; charset=x" parameter makes a
// known type unknown. In "dir.d/noext" the dot belongs to the folder and does not count as an
// extension.
TEST(PastedFileNaming, WithoutAUsableNameTheMimeTypeMustBeKnownExactly) {
    const struct {
        optional<string> name;
        optional<string> mime;
        string error;
    } cases[] = {
        {std::nullopt, "image/jpg", "Validation error: Unsupported attachment MIME type: image/jpg"},
        {std::nullopt, "IMAGE/PNG", "Validation error: Unsupported attachment MIME type: IMAGE/PNG"},
        {"noext", "image/png; charset=x", "Validation error: Unsupported attachment MIME type: image/png; charset=x"},
        {std::nullopt, std::nullopt, "Validation error: Attachment MIME type or filename extension is required"},
        {"dir.d/noext", std::nullopt, "Validation error: Attachment MIME type or filename extension is required"},
    };
    for (const auto& c : cases) {
        auto extension = derive_extension(c.name, c.mime);
        ASSERT_FALSE(extension) << *extension;
        EXPECT_EQ(extension.error().to_string(), c.error);
    }
}

TEST(PastedFileNaming, PastedItemsGetFreshNamesAndUploadsFixedOnes) {
    // The tail is the layout of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    const std::regex pasted(R"(tovalo-(image|video)-[0-9]+-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.png)");
    const auto first = build_attachment_filename("png", string("image/png"));
    EXPECT_TRUE(std::regex_match(first, pasted)) << first;
    EXPECT_TRUE(first.starts_with("tovalo-image-"));
    // Equal arguments must still give different names, otherwise pasting the same image twice
    // would aim at one path.
    EXPECT_NE(first, build_attachment_filename("png", string("image/png")));
    EXPECT_TRUE(build_attachment_filename("png", string("video/mp4")).starts_with("tovalo-video-"));
    // The "video/" prefix is compared with its case, so "Video/mp4" counts as an image. The
    // extension plays no part: "mov" without a type is an image too.
    EXPECT_TRUE(build_attachment_filename("png", string("Video/mp4")).starts_with("tovalo-image-"));
    EXPECT_TRUE(build_attachment_filename("mov", std::nullopt).starts_with("tovalo-image-"));

    // Nothing random goes into an upload's name, so finishing the same upload again leads to the
    // same path. The id is cleaned like a session id, with "upload" as its fallback, which is why
    // "../" gives "upload" twice.
    EXPECT_EQ(build_upload_filename("abc", "png"), "tovalo-upload-abc.png");
    EXPECT_EQ(build_upload_filename("../", "png"), "tovalo-upload-upload.png");
    EXPECT_EQ(build_upload_filename("a/b", "mp4"), "tovalo-upload-a_b.mp4");
}

TEST(PastedFileNaming, HeadersAreUsableOnlyAsPrintableAsciiThatIsNotBlank) {
    // Header names match whatever their case, and spaces and tabs around a value are cut off
    // before it is judged. The tilde is the last printable ASCII character, so "~ok~" sits right
    // at the upper edge of what is accepted.
    const platform::shell::IpcHeaders headers = {
        {"X-Session-Id", "  s-1\t"}, {"x-blank", " \t "}, {"x-file-name", "caf\xc3\xa9.png"},
        {"x-control", "a\x01"},      {"x-tilde", "~ok~"},
    };
    EXPECT_EQ(image_request_header(headers, "x-session-id"), "s-1");
    EXPECT_EQ(optional_image_request_header(headers, "x-tilde"), "~ok~");
    for (const char* name : {"x-blank", "x-file-name", "x-control", "x-absent"}) {
        EXPECT_EQ(optional_image_request_header(headers, name), std::nullopt) << name;
        // The required form reports a blank or unreadable value with the same "Missing" error as
        // an absent header, so callers cannot tell these cases apart.
        auto required = image_request_header(headers, name);
        ASSERT_FALSE(required) << name;
        EXPECT_EQ(required.error(), AppError::validation_error(std::string("Missing ") + name + " header"));
    }
}

TEST(PastedFileNaming, PathsMustBeUtf8ToBeAnswered) {
    EXPECT_EQ(path_as_string("/d/pasted-images/s/x.png"), "/d/pasted-images/s/x.png");
    // The byte 0xff never occurs in UTF-8, yet a Linux file name may hold it. The conversion has
    // to fail instead of returning a string that does not name the file.
    auto bad = path_as_string(std::filesystem::path("/d/\xff.png"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), AppError::file_system_error("Attachment path contained invalid UTF-8"));
}

} // namespace
} // namespace tovalo::commands::media::images
