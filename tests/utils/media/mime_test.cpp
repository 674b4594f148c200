/*
 * Pins two lookups that run in opposite directions: MIME type to attachment kind and file
 * extension, and extension to MIME type. Tables of inputs and results drive each one, and the last
 * test feeds the output of the first into the second. The two are not exact inverses, because
 * aliases collapse: image/heif gives heic, and the extension heif gives image/heic.
 */
#include "utils/media/mime.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::media {
namespace {

using Kind = ChatTimelineAttachmentKind;

TEST(MediaMime, KindsAndExtensionsFromMimeTypes) {
    struct Case {
        std::string_view mime;
        Kind kind;
        std::optional<std::string_view> extension;
    };
    // Kind and extension are judged separately. Parameters leave the kind intact but stop the
    // extension lookup, so "video/mp4; codecs=avc1" is a Video without an extension. The bare word
    // "video" has no slash and falls back to File, as the empty string does.
    const Case cases[] = {
        {"  IMAGE/PNG \t", Kind::Image, "png"},
        {"image/svg+xml", Kind::Image, std::nullopt},
        {"audio/mpeg", Kind::File, "mp3"},
        {"text/plain; charset=utf-8", Kind::File, std::nullopt},
        {"video/mp4; codecs=avc1", Kind::Video, std::nullopt},
        {"video/quicktime", Kind::Video, "mov"},
        {"image/heif", Kind::Image, "heic"},
        {"image/jpg", Kind::Image, "jpg"},
        {"audio/x-wav", Kind::File, "wav"},
        {"application/vnd.ms-powerpoint.presentation.macroEnabled.12", Kind::File, "pptm"},
        {"", Kind::File, std::nullopt},
        {"video", Kind::File, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media_kind_from_mime(c.mime), c.kind) << c.mime;
        EXPECT_EQ(extension_from_media_mime(c.mime), c.extension) << c.mime;
    }
    EXPECT_EQ(chat::contracts::to_string(Kind::Video), "video");
    EXPECT_EQ(chat::contracts::parse_attachment_kind("file"), Kind::File);
}

TEST(MediaMime, MimeTypesFromExtensions) {
    // Letter case and surrounding blanks are ignored, but a leading dot is not stripped: a caller
    // holding ".jpg" has to remove the dot first.
    const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> cases[] = {
        {"JPG", "image/jpeg"},
        {" jpeg ", "image/jpeg"},
        {".jpg", std::nullopt},
        {"heif", "image/heic"},
        {"pps", "application/vnd.ms-powerpoint"},
        {"keynote", "application/x-iwork-keynote-sffkey"},
        {"oga", "audio/ogg"},
        {"3gpp", "video/3gpp"},
        {"mpg", "video/mpeg"},
        {"svg", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [ext, mime] : cases) EXPECT_EQ(infer_media_mime_from_extension(ext), mime) << ext.value_or("<none>");
}

TEST(MediaMime, TablesAgreeWhereTheyOverlap) {
    // Every extension the MIME table gives maps back to a type of the same kind.
    for (std::string_view mime : {"image/png", "image/jpeg", "video/mp4", "video/x-matroska", "audio/flac",
                                  "application/pdf", "application/vnd.oasis.opendocument.text"}) {
        auto ext = extension_from_media_mime(mime);
        ASSERT_TRUE(ext) << mime;
        auto back = infer_media_mime_from_extension(*ext);
        ASSERT_TRUE(back) << *ext;
        // This holds for preferred spellings only. image/jpg would go to jpg and come back as
        // image/jpeg, so aliases cannot join the list above.
        EXPECT_EQ(*back, mime);
    }
}

} // namespace
} // namespace tovalo::utils::media
