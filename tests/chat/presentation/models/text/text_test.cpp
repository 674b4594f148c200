// Shared presentation text functions: call ids, comparison forms, unescaping
// of agent texts and path basenames.
#include "chat/presentation/models/text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::models::text {
namespace {

TEST(PresentationText, NonEmptyTrimsAndDropsBlankTexts) {
    EXPECT_EQ(non_empty("  a b \n"), "a b");
    EXPECT_EQ(non_empty(" \t\u00A0\u3000"), std::nullopt);
    EXPECT_EQ(non_empty_opt(std::nullopt), std::nullopt);
    EXPECT_EQ(non_empty_opt(std::string(" x ")), "x");
}

TEST(PresentationText, CallIdsAreRecognisedOnlyInTheirExactForms) {
    struct Case {
        const char* text;
        bool call_id;
    };
    const Case cases[] = {
        {"call_abc123", true},
        {"ctc_XYZ9", true},
        {"call_", false},
        {"ctc_", false},
        {"call_ab-c", false},
        {" call_abc", false},
        {"call_abc ", false},
        {"ctco_0A1B2C3D-4E5F-6789-ABCD-EF0123456789", true},
        {"ctco_0a1b2c3d-4e5f-6789-abcd-ef0123456789", true},
        {"ctco_0A1B2C3D4-E5F-6789-ABCD-EF0123456789", false},  // one hyphen misplaced
        {"ctco_0A1B2C3D-4E5F-6789-ABCD-EF012345678", false},
        {"ctco_0G1B2C3D-4E5F-6789-ABCD-EF0123456789", false},
        {"call_é", false},
        {"tool_abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_call_id_like(c.text), c.call_id) << c.text;
}

TEST(PresentationText, NormalizedTextCollapsesWhiteSpaceAndLowersAsciiOnly) {
    EXPECT_EQ(normalized_timeline_text("  Hello \n\tWORLD  "), "hello world");
    EXPECT_EQ(normalized_timeline_text("ÀB\u2003c"), "Àb c");  // only A to Z are lowered
    EXPECT_EQ(normalized_timeline_text(" \n "), "");
    EXPECT_EQ(normalized_timeline_text("a\xFF B"), "a\xFF b");  // invalid bytes stay
}

TEST(PresentationText, CanonicalizeUndoesUpToThreeLayers) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"("\"inner text\"")", "inner text"},          // a literal holding a literal
        {R"(line one\nline two)", "line one\nline two"},
        {R"(a\r\nb\tc \"q\")", "a\nb\tc \"q\""},
        {R"(  [1, 2, "a\nb"]  )", R"([1, 2, "a\nb"])"},  // a JSON array stays
        {R"({"text": "a\nb"})", R"({"text": "a\nb"})"},  // so does an object
        {"   \n ", std::nullopt},
        {R"("   ")", R"("   ")"},  // an empty literal is no layer and has no escapes
        {"plain", "plain"},
        // Three layers at most: a fourth literal stays.
        {R"("\"\\\"\\\\\\\"x\\\\\\\"\\\"\"")", R"("x")"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalize_presentation_text(c.text), c.expected) << c.text;
}

TEST(PresentationText, BasenameTakesTheLastComponent) {
    EXPECT_EQ(basename("C:\\work\\src\\main.rs"), "main.rs");
    EXPECT_EQ(basename("/p/src/"), "");
    EXPECT_EQ(basename("file.txt"), "file.txt");
    EXPECT_EQ(basename("a/b\\c"), "c");
}

} // namespace
} // namespace tovalo::chat::presentation::models::text
