// Bounds and cleaning of tool texts from outside, and the browser page capture.
#include "chat/timeline/browser_markdown/captured_browser_markdown.hpp"
#include "chat/timeline/browser_markdown/tool_payload_safety.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::timeline::browser_markdown {
namespace {

using namespace tool_payload_safety;
using platform::json::Json;

// Checks the limits put on tool text from outside: plain text, browser titles, tool names and
// captured pages. One sum runs through these tests: text over its limit keeps the limit less the
// 16 characters of the truncation marker, so the marked result still fits. Inputs are built just
// at or just over a limit, so a count that is off by one, or made in bytes, fails. The capture
// test sends JSON through the page reader and expects the same sum for markdown and URL.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Blank text yields no value instead of an empty string, so callers can tell that there is nothing
// to show.
TEST(ToolPayloadBounds, BoundedTextCutsWithinTheMaximum) {
    EXPECT_EQ(bounded_text("   \n", 1000), std::nullopt);
    EXPECT_EQ(bounded_text("", 1000), std::nullopt);
    EXPECT_EQ(bounded_text("  abc  ", 7), "  abc  ");  // fits: untrimmed
    // A maximum of 20 leaves 4 characters, "abc ", and the space before the marker is trimmed, so
    // the result has 19 characters.
    EXPECT_EQ(bounded_text("abc   defghijklmnopqrstuvwxyz1", 20), "abc\n... (truncated)");
    EXPECT_EQ(bounded_text("abcdefghijklmnopqrstuvwxyz1234", 20), "abcd\n... (truncated)");
    // The marker is not shortened. With a maximum of 15, 0 or 16 it comes back alone, so below 16
    // the result is longer than the maximum.
    EXPECT_EQ(bounded_text("abcdefghijklmnopqrstuvwxyz", 15), "\n... (truncated)");
    EXPECT_EQ(bounded_text("abcdefghijklmnopqrstuvwxyz", 0), "\n... (truncated)");
    EXPECT_EQ(bounded_text("abcdefghijklmnopqrstuvwxyz", 16), "\n... (truncated)");
    EXPECT_EQ(bounded_text("abcdefghijklmnopqrstuvwxyz", 17), "a\n... (truncated)");
    // Characters, not bytes: 30 two-byte characters cut to 4 of them.
    EXPECT_EQ(bounded_text(repeat("é", 30), 20), repeat("é", 4) + "\n... (truncated)");
    // Twenty characters in 40 bytes fit a maximum of 20.
    EXPECT_EQ(bounded_text(repeat("é", 20), 20), repeat("é", 20));
}

TEST(ToolPayloadBounds, BrowserTitlesCountCharacters) {
    EXPECT_EQ(bounded_browser_title(repeat("字", 200)), repeat("字", 200));
    // Unlike bounded_text, a title that fits is still trimmed.
    EXPECT_EQ(bounded_browser_title("  Page  "), "Page");
    EXPECT_EQ(bounded_browser_title(" "), std::nullopt);
    // The limit is 200 characters: 201 are cut to 200 - 16 = 184 before the marker.
    const auto long_title = bounded_browser_title(repeat("x", 201));
    ASSERT_TRUE(long_title);
    EXPECT_EQ(*long_title, repeat("x", 184) + "\n... (truncated)");
}

TEST(ToolPayloadBounds, FirstPartyToolNames) {
    struct Case {
        std::optional<std::string> tool_namespace;
        const char* name;
        bool first_party;
    };
    // A namespace that is not blank must be "tovalo" after trimming, and the name must then be the
    // bare tool name. With a missing or blank namespace the name may be bare or carry the
    // "tovalo." or "mcp__tovalo__" prefix. The comparison is exact and minds case, so "browser2"
    // and "Browser" do not match.
    const Case cases[] = {
        {"tovalo", " browser ", true},
        {" tovalo ", "browser", true},
        {"other", "browser", false},
        {"other", "tovalo.browser", false},
        {"tovalo", "tovalo.browser", false},
        {std::nullopt, "browser", true},
        {"  ", "tovalo.browser", true},
        {std::nullopt, "mcp__tovalo__browser", true},
        {std::nullopt, "Tovalo.browser", false},
        {std::nullopt, "mcp__tovalo_browser", false},
        {std::nullopt, "tovalo.browser2", false},
        {std::nullopt, "Browser", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_first_party_tool_name(c.tool_namespace, c.name, "browser"), c.first_party)
            << c.tool_namespace.value_or("(none)") << " " << c.name;
    }
}

TEST(ToolPayloadBounds, DisplayNamesAreCleanedAndBounded) {
    EXPECT_EQ(bounded_tool_display_name(std::nullopt, "\x01\x02\x1F"), "unknown tool");
    EXPECT_EQ(bounded_tool_display_name(std::nullopt, ""), "unknown tool");
    // Bidirectional control characters go without leaving a space, so the parts on both sides
    // join.
    EXPECT_EQ(bounded_tool_display_name(std::nullopt, "\u202Erun\u2066_it"), "run_it");
    // A run of white space, line breaks and U+0085 included, becomes one space.
    EXPECT_EQ(bounded_tool_display_name(std::nullopt, "read\t\n file\u0085now"), "read file now");
    EXPECT_EQ(bounded_tool_display_name(std::string(" srv "), " search "), "srv.search");
    EXPECT_EQ(bounded_tool_display_name(std::string(" "), "search"), "search");
    EXPECT_EQ(bounded_tool_display_name(std::nullopt, repeat("n", 96)), repeat("n", 96));
    // Names may have 96 characters, and this marker starts with a space instead of a line feed: 97
    // characters keep 96 - 16 = 80.
    EXPECT_EQ(bounded_tool_display_name(std::nullopt, repeat("n", 97)), repeat("n", 80) + " ... (truncated)");
    // The 80th character kept would be a space. It is trimmed, so 79 remain and the marker does
    // not follow a double space.
    EXPECT_EQ(bounded_tool_display_name(std::nullopt, repeat("n", 79) + "  " + repeat("m", 30)),
              repeat("n", 79) + " ... (truncated)");
    EXPECT_EQ(bounded_tool_display_name(std::nullopt, "bad\xFFname"), "bad\uFFFDname");
}

TEST(CapturedBrowserMarkdown, ReadFromTheResultAndBounded) {
    const auto capture = [](const char* text) {
        return captured_browser_markdown_from_value(Json::parse(text), 1700000000000);
    };
    const auto top = capture(R"({"capturedBrowserMarkdown": {"markdown": " # Page ", "url": " https://a.test/ ",
                                 "title": " Title "}})");
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, (contracts::CapturedBrowserMarkdown{"# Page", "https://a.test/", "Title", 1700000000000}));

    // The capture may also sit one level down, under "result". A title that is not a string is
    // dropped without losing the page.
    const auto nested = capture(R"({"result": {"capturedBrowserMarkdown": {"markdown": "m", "url": "u", "title": 3}}})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, (contracts::CapturedBrowserMarkdown{"m", "u", std::nullopt, 1700000000000}));

    // Markdown and URL are both required: if either is blank or not a string there is no capture
    // at all.
    EXPECT_EQ(capture(R"({"capturedBrowserMarkdown": {"markdown": "m", "url": "  "}})"), std::nullopt);
    EXPECT_EQ(capture(R"({"capturedBrowserMarkdown": {"markdown": "", "url": "u"}})"), std::nullopt);
    EXPECT_EQ(capture(R"({"capturedBrowserMarkdown": {"markdown": 1, "url": "u"}})"), std::nullopt);
    EXPECT_EQ(capture(R"({"result": [1]})"), std::nullopt);
    EXPECT_EQ(capture(R"({"capturedBrowserMarkdown": "m"})"), std::nullopt);
    EXPECT_EQ(capture(R"([])"), std::nullopt);

    // Both fields are one over their limits: 12000 - 16 = 11984 characters of markdown and 2048 -
    // 16 = 2032 of the URL are kept.
    const Json big = Json::object({{"capturedBrowserMarkdown",
                                    Json::object({{"markdown", repeat("m", 12001)}, {"url", repeat("u", 2049)}})}});
    const auto bounded = captured_browser_markdown_from_value(big, 1);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->markdown, repeat("m", 11984) + "\n... (truncated)");
    EXPECT_EQ(bounded->url, repeat("u", 2032) + "\n... (truncated)");
}

} // namespace
} // namespace tovalo::chat::timeline::browser_markdown
