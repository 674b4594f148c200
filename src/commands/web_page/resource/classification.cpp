/*
 * Turns a content type, leading bytes and a final address into the one ResourceKind that decides
 * how a link is shown. The caller sniffs first when the declared type is empty or generic, puts
 * the sniffed type in its place, and then classifies; a failed sniff leaves the declared type to
 * be classified. The path extension is consulted only for plain text. The functions keep no state,
 * so their results depend on their arguments alone.
 */
#include "commands/web_page/resource/classification.hpp"

#include "commands/web_page/security/validation.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/whatwg_url.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <string>

namespace tovalo::commands::web_page::resource::classification {

namespace {

constexpr std::array<std::string_view, 2> kMarkdownExtensions = {".md", ".markdown"};
constexpr std::array<std::string_view, 2> kTableExtensions = {".csv", ".tsv"};

// The size check covers the offset too: "WEBP" at offset 8 needs 12 bytes, and shorter input is
// simply no match. The cast matters where char is signed, since 0x89 would otherwise compare as a
// negative number.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
    if (bytes.size() < offset + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The text of the bytes, the last character dropped when only it is cut off.
std::optional<std::string_view> sniff_text(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t length = 0;
        if (!platform::text::decode_utf8(bytes, offset, length)) {
            // A truncated final sequence: the rest would be the start of a valid one.
            const auto lead = static_cast<unsigned char>(bytes[offset]);
            // The lead byte tells how long the sequence should be. For a sample ending in E2 82,
            // needed is 3 but two bytes remain, so the text before E2 is returned if the decoder's
            // bad stretch also reaches the end. A bad sequence earlier in the sample, or a byte
            // that cannot lead one, makes the whole sample non-text.
            const std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
            if (needed != 0 && offset + needed > bytes.size() && offset + length == bytes.size()) {
                return bytes.substr(0, offset);
            }
            return std::nullopt;
        }
        offset += length;
    }
    return bytes;
}

} // namespace

std::string_view kind_name(ResourceKind kind) {
    switch (kind) {
    case ResourceKind::Website: return "website";
    case ResourceKind::Image: return "image";
    case ResourceKind::NativeImage: return "nativeImage";
    case ResourceKind::Pdf: return "pdf";
    case ResourceKind::Audio: return "audio";
    case ResourceKind::Video: return "video";
    case ResourceKind::Markdown: return "markdown";
    case ResourceKind::Text: return "text";
    case ResourceKind::Table: return "table";
    case ResourceKind::Download: return "download";
    }
    // Reached only by a value outside the enumerators; it is named like the kind that has no
    // inline view.
    return "download";
}

std::optional<std::string_view> sniff_type(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts_with(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF chunk size, which varies from file to file and is therefore not
    // compared.
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return "image/webp";
    if (starts_with(bytes, "%PDF-")) return "application/pdf";
    auto text = sniff_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    rest = utils::text::trim_start(rest);
    // The head: the first 128 characters, ASCII lower-cased.
    std::string head;
    std::size_t offset = 0;
    for (int count = 0; count < 128 && offset < rest.size(); ++count) {
        std::size_t length = 1;
        platform::text::decode_utf8(rest, offset, length);
        head.append(rest.substr(offset, length));
        offset += length;
    }
    for (char& c : head) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
    if (head.starts_with("<svg")) return "image/svg+xml";
    // Input that is empty, or only byte order marks and white space, names no type. This has to
    // come before the loop, which would accept it as plain text without looking at a character.
    if (rest.empty()) return std::nullopt;
    for (std::size_t i = 0; i < rest.size();) {
        std::size_t length = 1;
        const auto c = platform::text::decode_utf8(rest, i, length).value_or(0);
        // Tab, line feed and carriage return are the only control characters that text may hold; a
        // NUL, an escape or a C1 control such as U+0085 means binary data.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
        i += length;
    }
    return "text/plain";
}

bool has_path_extension(std::string_view url, const std::array<std::string_view, 2>& extensions) {
    auto parsed = platform::url::parse(url);
    if (!parsed) return false;
    // Only the path is compared, so a query or fragment after the file name does not hide the
    // extension: "/Notes.MD" becomes "/notes.md" and matches ".md".
    std::string path = parsed->path_text();
    for (char& c : path) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::string_view(path).ends_with(extensions[0]) || std::string_view(path).ends_with(extensions[1]);
}

// Exact names are tested before the prefixes, because "text/html" and "text/csv" would otherwise
// end up as Text. Among the prefixes, "image/" comes before the "+xml" suffix, so "image/svg+xml"
// is a NativeImage, while "application/ld+json" is Text. An empty or unknown type falls through to
// Download.
ResourceKind classify(std::string_view content_type, std::string_view final_url) {
    const std::string type = security::validation::normalized_content_type(content_type);
    const auto is = [&type](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), type) != names.end();
    };
    if (is({"text/html", "application/xhtml+xml"})) return ResourceKind::Website;
    if (is({"image/png", "image/jpeg", "image/jpg", "image/gif", "image/webp"})) return ResourceKind::Image;
    if (is({"application/pdf"})) return ResourceKind::Pdf;
    if (is({"text/markdown", "text/x-markdown"})) return ResourceKind::Markdown;
    if (is({"text/csv", "text/tab-separated-values"})) return ResourceKind::Table;
    if (is({"application/json", "application/yaml", "application/x-yaml", "application/toml", "application/xml",
            "application/javascript", "application/x-javascript"})) {
        return ResourceKind::Text;
    }
    if (type == "text/plain") {
        // Markdown and tables sent as plain text are told apart by the extension alone; without a
        // match they stay Text.
        if (has_path_extension(final_url, kMarkdownExtensions)) return ResourceKind::Markdown;
        if (has_path_extension(final_url, kTableExtensions)) return ResourceKind::Table;
        return ResourceKind::Text;
    }
    const std::string_view t = type;
    if (t.starts_with("image/")) return ResourceKind::NativeImage;
    if (t.starts_with("audio/")) return ResourceKind::Audio;
    if (t.starts_with("video/")) return ResourceKind::Video;
    if (t.starts_with("text/") || t.ends_with("+json") || t.ends_with("+xml")) return ResourceKind::Text;
    return ResourceKind::Download;
}

} // namespace tovalo::commands::web_page::resource::classification
