/*
 * Checks how the bytes of a page become UTF-8 text or are refused. Empty and binary-looking bodies
 * are settled before any encoding matters. After that the cases show an order of evidence: a byte
 * order mark, the charset in the content type, a declaration near the start of the page, then
 * UTF-8, with windows-1252 as the last resort.
 */
#include "commands/web_page/fetch/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::commands::web_page::fetch::text {
namespace {

constexpr std::string_view kNotText = "Invalid response: Page response is not readable text.";
constexpr std::string_view kBadEncoding =
    "Invalid response: Page is not valid text for its declared character encoding.";

// Folds text and error into one string, so a table row can expect either.
std::string decode(std::string_view body, std::optional<std::string_view> type) {
    auto r = decode_web_page_text(body, type);
    return r ? *r : "error: " + r.error().to_string();
}

TEST(WebPageText, RefusesBinaryLookingBodies) {
    // Both bodies are 100 bytes long: three control bytes (3 %) are refused, two (2 %) still pass.
    std::string three(97, 'a'), two(98, 'a');
    three += "\x01\x02\x03";
    two += "\x01\x02";
    EXPECT_EQ(decode(three, std::nullopt), "error: " + std::string(kNotText));
    EXPECT_EQ(decode(two, std::nullopt), two);
    // Tab, line feed, carriage return and DEL are not control bytes here.
    EXPECT_EQ(decode("a\t\n\r\x7f", std::nullopt), "a\t\n\r\x7f");
    // A known signature is refused even when the type says text. "RIFF text file" has no control
    // bytes, so its first letters alone decide.
    for (std::string_view signature : {"\x89PNG\r\n\x1A\n", "\xFF\xD8\xFF", "GIF89a", "RIFF text file"}) {
        EXPECT_EQ(decode(signature, "text/plain"), "error: " + std::string(kNotText)) << signature;
    }
    // An empty body succeeds before the unknown charset is looked at.
    EXPECT_EQ(decode("", "text/html; charset=nonsense"), "");
}

TEST(WebPageText, FindsTheEncoding) {
    struct Case {
        std::string body;
        std::optional<std::string_view> type;
        std::string expected;
    };
    // ISO-8859-1 is read as windows-1252, so byte 80 becomes the euro sign. The UTF-16 mark wins
    // over a header naming UTF-8. A bad byte is an error under a declared UTF-8, but without a
    // declaration it leads to windows-1252.
    const Case cases[] = {
        {"caf\xE9 \x80", "text/html; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"caf\xC3\xA9", "text/html; Charset = 'UTF-8'", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "text/html; charset=\"utf-8\"", "caf\xC3\xA9"},
        // An unknown header label falls through to the page's own declaration.
        {"<meta charset=\"windows-1251\">\xC0", "text/html; charset=nonsense", "<meta charset=\"windows-1251\">\xD0\x90"},
        {"<meta http-equiv=content-type content=\"text/html; charset=koi8-r\">\xC1", std::nullopt,
         "<meta http-equiv=content-type content=\"text/html; charset=koi8-r\">\xD0\xB0"},
        {"bad \xFF utf-8", "text/html; charset=utf-8", "error: " + std::string(kBadEncoding)},
        {"caf\xE9", std::nullopt, "caf\xC3\xA9"},
        {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
        // Text without NUL bytes in UTF-16 (the control-byte check would refuse those).
        {"\xFF\xFE\x42\x30\x44\x30", "text/plain; charset=utf-8", "\xE3\x81\x82\xE3\x81\x84"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=windows-1252", "hi"},
        // "charset is unknown" names no encoding: UTF-8 then windows-1252.
        {"the charset is unknown \xE9", std::nullopt, "the charset is unknown \xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.body, c.type), c.expected) << c.body;
}

TEST(WebPageText, LooksForThePageDeclarationOnlyInTheFirst4096Bytes) {
    // The declaration starts at byte 5000, past the searched range. It is 26 characters long, so
    // the two bytes under test decode from offset 5026.
    std::string page(5000, ' ');
    page += "<meta charset=\"shift_jis\">\x82\xA0";
    // Not Shift_JIS: invalid UTF-8, so windows-1252.
    EXPECT_EQ(decode(page, std::nullopt).substr(5026), "\xE2\x80\x9A\xC2\xA0");
}

} // namespace
} // namespace tovalo::commands::web_page::fetch::text
