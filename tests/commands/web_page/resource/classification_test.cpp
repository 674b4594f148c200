/*
 * Checks how a fetched resource is named: a type guessed from its leading bytes, a kind chosen
 * from the declared type and the URL, and a title taken from the URL. The three tests are
 * independent tables with no shared state. Rows are checked with EXPECT, so one wrong row does not
 * hide the ones after it.
 */
#include "commands/web_page/resource/classification.hpp"
#include "commands/web_page/resource/resource.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::commands::web_page::resource {
namespace {

using classification::ResourceKind;

// Views the string's characters in place as unsigned bytes. The length travels with the pointer,
// so bytes after an embedded NUL are still seen.
std::optional<std::string_view> sniff(std::string_view bytes) {
    return classification::sniff_type({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(WebResourceSniffing, NamesTypesByLeadingBytes) {
    struct Case {
        std::string bytes;
        std::optional<std::string_view> type;
    };
    // 511 letters and one lead byte make 512 bytes that end in the middle of a character. Such a
    // cut still counts as text, while the same lead byte followed by "(" in a later row gives no
    // type.
    std::string cut(511, 'a');
    cut += "\xC3"; // the first byte of a two-byte character
    // Rows holding NULs pass an explicit length, since a plain literal would end at the first one:
    // RIFF, four bytes, WEBP and "VP8 " make 16.
    const Case cases[] = {
        {"\x89PNG\r\n\x1A\nrest", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF87a...", "image/gif"},
        {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"%PDF-1.7\n", "application/pdf"},
        {"%PDF", "text/plain"},
        {"\xEF\xBB\xBF\n\n  <!DOCTYPE HTML><html>", "text/html"},
        {"<HTML><body>", "text/html"},
        {"<Svg xmlns=\"http://www.w3.org/2000/svg\">", "image/svg+xml"},
        {"<?xml version=\"1.0\"?><svg>", "text/plain"},
        {cut, "text/plain"},
        {"a\xC3(b", std::nullopt},
        {std::string("nul\0byte", 8), std::nullopt},
        {"escape \x1B[0m", std::nullopt},
        {"C1 \xC2\x85 control", std::nullopt},
        {" \n\t ", std::nullopt},
        {"", std::nullopt},
        {"plain words\r\n", "text/plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.type) << c.bytes;
}

TEST(WebResourceClassification, FollowsTypeThenShapeThenPath) {
    struct Case {
        std::string_view type;
        std::string_view url;
        ResourceKind kind;
    };
    // The declared type decides first. A path ending refines only text/plain here: an empty type
    // with a.md stays a download. A query after the ending is ignored, but a slash after it leaves
    // plain text.
    const Case cases[] = {
        {"Text/HTML; charset=utf-8", "https://e.com/", ResourceKind::Website},
        {"application/xhtml+xml", "https://e.com/", ResourceKind::Website},
        {"image/jpg", "https://e.com/", ResourceKind::Image},
        {"image/svg+xml", "https://e.com/", ResourceKind::NativeImage},
        {"application/pdf", "https://e.com/", ResourceKind::Pdf},
        {"audio/ogg", "https://e.com/", ResourceKind::Audio},
        {"video/mp4", "https://e.com/", ResourceKind::Video},
        {"text/x-markdown", "https://e.com/", ResourceKind::Markdown},
        {"text/csv", "https://e.com/", ResourceKind::Table},
        {"application/toml", "https://e.com/", ResourceKind::Text},
        {"application/ld+json", "https://e.com/", ResourceKind::Text},
        {"application/rss+xml", "https://e.com/", ResourceKind::Text},
        {"text/css", "https://e.com/", ResourceKind::Text},
        {"application/octet-stream", "https://e.com/", ResourceKind::Download},
        {"", "https://e.com/a.md", ResourceKind::Download},
        {"text/plain", "https://e.com/docs/README.MD", ResourceKind::Markdown},
        {"text/plain", "https://e.com/file.markdown", ResourceKind::Markdown},
        {"text/plain", "https://e.com/data.tsv?x=1", ResourceKind::Table},
        {"text/plain", "https://e.com/notes.md/", ResourceKind::Text},
        {"text/plain", "not a url.md", ResourceKind::Text},
    };
    for (const auto& c : cases) {
        // Kinds are compared by name so that a failure prints readable words.
        EXPECT_EQ(classification::kind_name(classification::classify(c.type, c.url)), classification::kind_name(c.kind))
            << c.type << " " << c.url;
    }
}

TEST(WebResourceTitle, IsTheLastSegmentOrTheHost) {
    struct Case {
        std::string_view url;
        std::string_view title;
    };
    // A segment is shown decoded only if the result is valid text: %20 becomes a space, while %FF
    // stays as written. An empty last segment falls back to the host, and text that is no URL to a
    // fixed title.
    const Case cases[] = {
        {"https://e.com/docs/My%20File.pdf", "My File.pdf"},
        {"https://e.com/docs/", "e.com"},
        {"https://e.com", "e.com"},
        {"https://e.com/a%FF", "a%FF"},
        {"no url at all", "Web preview"},
    };
    for (const auto& c : cases) EXPECT_EQ(resource_title(c.url), c.title) << c.url;
}

} // namespace
} // namespace tovalo::commands::web_page::resource
