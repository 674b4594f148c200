/*
 * Turns an image reference from an agent into a timeline attachment. The trimmed source takes one
 * of two branches: text starting with "data:" is split into header and payload, decoded and
 * written to the private inline folder, and the attachment carries that file's path; other text is
 * kept as a path and judged by its name alone, without being opened. The file name comes from a
 * hash of the URL, so the folder also acts as a cache between calls. A missing folder, bad base64
 * or a failed write comes back as an empty optional.
 */
#include "chat/timeline/attachments/attachments.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/text/utf8.hpp"
#include "utils/content/hashing.hpp"
#include "utils/media/mime.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace tovalo::chat::timeline::attachments {

using contracts::ChatTimelineAttachment;
using contracts::ChatTimelineAttachmentKind;
using contracts::ChatTimelineAttachmentSource;

namespace {

// Used when a data URL names no type, and when a path's type is unknown or not an image.
constexpr std::string_view kDefaultMime = "image/png";

// The final component of a path as text ("a/b/" gives "b"); none for a path
// ending in "..", the root or an empty text.
std::optional<std::string_view> file_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The loop above keeps the last remaining character, so "/" arrives here whole; the part after
    // its slash is empty and gives none.
    if (name.empty() || name == ".." || name == "/") return std::nullopt;
    return name;
}

// The extension of the final component, ASCII lower-cased: after its last
// ".", none for a name without one or with only a leading one.
std::optional<std::string> lowered_extension(std::string_view path) {
    const auto name = file_name(path);
    if (!name || !platform::text::is_valid_utf8(*name)) return std::nullopt;
    const auto dot = name->rfind('.');
    // ".png" has its dot at 0 and gives none; "shot.PNG" goes on to give "png", and "shot." gives
    // an empty extension rather than none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string extension(name->substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return extension;
}

// The lookup reads a local string that dies on return, so the view handed back must refer to
// storage that outlives it.
std::optional<std::string_view> mime_of_path(std::string_view path) {
    const auto extension = lowered_extension(path);
    if (!extension) return std::nullopt;
    return utils::media::infer_media_mime_from_extension(std::string_view(*extension));
}

// Image for anything but a video type: the timeline shows inline media only.
ChatTimelineAttachmentKind image_or_video(std::string_view mime) {
    return utils::media::media_kind_from_mime(mime) == ChatTimelineAttachmentKind::Video
               ? ChatTimelineAttachmentKind::Video
               : ChatTimelineAttachmentKind::Image;
}

// Another local user cannot reach the private folder, but what sits there is
// still judged without following a link: only a regular file of ours is
// taken as the image written before.
enum class Existing { None, Ours, Foreign };

Existing existing_entry(const std::filesystem::path& file) {
    struct stat info {};
    // Any lstat failure counts as None, so the caller goes on and lets the write decide.
    if (::lstat(file.c_str(), &info) != 0) return Existing::None;
    // lstat describes a link itself, not its target, so a symbolic link fails the regular-file
    // test and is Foreign even when we own it.
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() ? Existing::Ours : Existing::Foreign;
}

std::optional<std::filesystem::path> store_inline_image(std::string_view url, std::string_view payload,
                                                        std::string_view extension) {
    const auto folder = inline_attachment_folder();
    if (!folder) return std::nullopt;
    // The hash covers the whole URL, type and payload together, so equal URLs share one file.
    const std::filesystem::path file = *folder / fmt::format("{}.{}", utils::content::hash_string(url), extension);
    switch (existing_entry(file)) {
    // Returned before decoding, so a repeated URL costs no second decode or write; the contents of
    // the file are not compared.
    case Existing::Ours: return file;
    case Existing::Foreign:
        // A link or a stranger's file is replaced, never followed or shown.
        if (::unlink(file.c_str()) != 0) return std::nullopt;
        break;
    case Existing::None: break;
    }
    // Decoding comes before the write, so a bad payload leaves no new file behind.
    const auto bytes = platform::encoding::base64_decode(payload);
    if (!bytes) return std::nullopt;
    if (!platform::fs::write_private_file(file, *bytes)) return std::nullopt;
    return file;
}

} // namespace

std::optional<std::filesystem::path> inline_attachment_folder() {
    const auto temp = platform::fs::app_temp_dir();
    if (!temp) return std::nullopt;
    std::filesystem::path folder = *temp / kInlineAttachmentFolderName;
    if (!platform::fs::ensure_private_directory(folder)) return std::nullopt;
    return folder;
}

std::optional<ChatTimelineAttachment> build_image_attachment(std::string_view source, std::string_view fallback_name,
                                                             ChatTimelineAttachmentSource origin) {
    const std::string_view text = utils::text::trim(source);
    if (text.empty()) return std::nullopt;

    if (text.starts_with("data:")) {
        const std::string_view rest = text.substr(5);
        const auto comma = rest.find(',');
        const std::string_view header = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        // For "data:image/jpeg;base64,AAAA" the comma is at 17 of the rest, the header is
        // "image/jpeg;base64" and the type "image/jpeg". Without a ";" the whole header is the
        // type.
        std::string mime(utils::text::trim(header.substr(0, header.find(';'))));
        if (comma == std::string_view::npos || mime.empty()) mime = kDefaultMime;
        const auto kind = image_or_video(mime);
        // Held as a string of its own, so it stays valid when the type is moved into the result
        // below.
        const std::string extension(utils::media::extension_from_media_mime(mime).value_or("img"));
        // The marker is matched case-sensitively anywhere in the header; percent-encoded data URLs
        // are refused here, before anything touches the disk.
        if (comma == std::string_view::npos || header.find(";base64") == std::string_view::npos) return std::nullopt;
        const auto file = store_inline_image(text, rest.substr(comma + 1), extension);
        if (!file) return std::nullopt;
        return ChatTimelineAttachment{platform::text::from_utf8_lossy(file->native()),
                                      fmt::format("{}.{}", fallback_name, extension),
                                      std::move(mime),
                                      std::nullopt,
                                      kind,
                                      origin};
    }

    const auto name = file_name(text);
    // A name that is not valid UTF-8 is replaced by the fallback, since it is meant for display.
    std::string shown_name = name && platform::text::is_valid_utf8(*name) ? std::string(*name)
                                                                          : std::string(fallback_name);
    const auto mime = mime_of_path(text);
    const auto kind = image_or_video(mime.value_or(""));
    const std::string kept_mime = mime && mime->starts_with("image/") ? std::string(*mime) : std::string(kDefaultMime);
    return ChatTimelineAttachment{std::string(text), std::move(shown_name), kept_mime, std::nullopt, kind, origin};
}

// Unlike build_image_attachment, which falls back to an image, this reports an unknown type as a
// plain file.
ChatTimelineAttachmentKind attachment_kind_of_path(std::string_view path) {
    const auto mime = mime_of_path(utils::text::trim(path));
    if (!mime) return ChatTimelineAttachmentKind::File;
    if (mime->starts_with("image/")) return ChatTimelineAttachmentKind::Image;
    if (mime->starts_with("video/")) return ChatTimelineAttachmentKind::Video;
    return ChatTimelineAttachmentKind::File;
}

} // namespace tovalo::chat::timeline::attachments
