/*
 * Maps MIME types to file extensions and back through two constant tables, and sorts MIME types
 * into attachment kinds by prefix. Every text is first trimmed and lower-cased by trim_lower, then
 * either matched whole against a table by lookup or tested for its prefix. The tables are separate
 * because neither direction is one to one: several types share an extension, and several
 * extensions share a type. Nothing here changes state, and an unknown type or extension gives an
 * empty optional, not an error.
 */
#include "utils/media/mime.hpp"

#include <array>
#include <string>
#include <utility>

namespace tovalo::utils::media {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Keys must be lower case, as the text looked up is lower-cased and the keys are not; hence
// "macroenabled". The count must match the rows: with too few rows the rest would be empty pairs,
// which an empty text would match. A round trip through both tables may change the name:
// "audio/x-wav" gives "wav", which gives "audio/wav".
constexpr std::array<Row, 45> kMimeToExtension{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/jpg", "jpg"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"image/webp", "webp"},
    {"image/heic", "heic"},
    {"image/heif", "heic"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/mpeg", "mpeg"},
    {"video/3gpp", "3gp"},
    {"video/quicktime", "mov"},
    {"video/x-m4v", "m4v"},
    {"video/x-flv", "flv"},
    {"video/x-ms-wmv", "wmv"},
    {"video/x-msvideo", "avi"},
    {"video/x-matroska", "mkv"},
    {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},
    {"audio/aac", "aac"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/ogg", "ogg"},
    {"audio/mpeg", "mp3"},
    {"audio/flac", "flac"},
    {"audio/opus", "opus"},
    {"application/pdf", "pdf"},
    {"application/rtf", "rtf"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.ms-word.document.macroenabled.12", "docm"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-excel.sheet.macroenabled.12", "xlsm"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.12", "pptm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow", "ppsx"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
    {"application/x-iwork-pages-sffpages", "pages"},
    {"application/x-iwork-numbers-sffnumbers", "numbers"},
    {"application/x-iwork-keynote-sffkey", "key"},
}};

// One row per extension (the table's 41 rows list some types under two names).
constexpr std::array<Row, 48> kExtensionToMime{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heic"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"m4v", "video/x-m4v"},
    {"avi", "video/x-msvideo"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"3gp", "video/3gpp"},
    {"3gpp", "video/3gpp"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"flac", "audio/flac"},
    {"opus", "audio/opus"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"pptm", "application/vnd.ms-powerpoint.presentation.macroenabled.12"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"pages", "application/x-iwork-pages-sffpages"},
    {"numbers", "application/x-iwork-numbers-sffnumbers"},
    {"key", "application/x-iwork-keynote-sffkey"},
    {"keynote", "application/x-iwork-keynote-sffkey"},
}};

// Compares plain characters instead of calling std::isspace, which depends on the locale and is
// undefined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// " Image/PNG\n" becomes "image/png". Only the ends are trimmed, so inner white space stays, and
// text of nothing but white space becomes empty.
std::string trim_lower(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    // Copied only after trimming, which until then just narrows the view and leaves the caller's
    // text alone.
    std::string out(s);
    // Only A to Z change; bytes of non-ASCII characters pass through as they are.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A linear scan for an exact match, where the first matching row wins. N is deduced, so both
// tables share this code. The returned view points at a string literal of the table, not at the
// key, so it stays valid for the whole run of the program.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<Row, N>& table, std::string_view key) {
    for (const auto& [k, v] : table)
        if (k == key) return v;
    return std::nullopt;
}

} // namespace

// Looks at the prefix alone, so it accepts more than the tables do: "image/svg+xml" is an image
// though no row lists it, and "video/mp4; codecs=avc1" is a video though extension_from_media_mime
// finds nothing for it. "image" without the slash is a file, and so is an empty text.
ChatTimelineAttachmentKind media_kind_from_mime(std::string_view mime) {
    const std::string key = trim_lower(mime);
    if (key.starts_with("image/")) return ChatTimelineAttachmentKind::Image;
    if (key.starts_with("video/")) return ChatTimelineAttachmentKind::Video;
    return ChatTimelineAttachmentKind::File;
}

std::optional<std::string_view> extension_from_media_mime(std::string_view mime) {
    // The temporary string from trim_lower lives until the lookup is done, and the result does not
    // refer to it.
    return lookup(kMimeToExtension, trim_lower(mime));
}

std::optional<std::string_view> infer_media_mime_from_extension(std::optional<std::string_view> extension) {
    // A missing extension and an unknown one give the same empty answer, so a caller cannot tell
    // them apart. " JPEG " still finds "image/jpeg".
    if (!extension) return std::nullopt;
    return lookup(kExtensionToMime, trim_lower(*extension));
}

} // namespace tovalo::utils::media
