// One-line previews of message texts.
#include "chat/presentation/messages/preview.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::messages {
namespace {

// Reduces Markdown to one line of words, trims its end and bounds its length, first step by step
// and then through message_preview, which also chooses between a primary and a fallback text. Most
// checks are tables of input and expected line, and a failing row prints its input.
TEST(OneLine, MarkdownToWords) {
    struct Case {
        const char* markdown;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"**Bold** words\n\n- first\n- second\n", "Bold words first second"},
        {"Say <b>hi</b> <i>there</i>", "Say hi there"},
        {"a <span\nclass=\"x\">b</span> c", "a b c"},
        {"1 < 2 and <3 stays", "1 < 2 and <3 stays"},
        {"use `a  b` and ~~old~~ new", "use a b and old new"},
        {"*em*phasis [link](http://x)text", "emphasis linktext"},
        {"line one\nline two  \nthree", "line one line two three"},
        {"above\n\n---\n\nbelow", "above below"},
        {"| a | b |\n|---|---|\n| c | d |\n", "a b c d"},
        {"- [x] done\n- [ ] todo\n", "done todo"},
        {"```\ncode  block\n```\nafter", "code block after"},
        {"<div>\nblock html\n</div>", "block html"},
        {"", std::nullopt},
        {"  \n\n<br>  ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(one_line(c.markdown), c.line) << c.markdown;
    }
}

TEST(WithoutEndPunctuation, TrimsTrailingMarks) {
    // Spaces and marks may alternate at the end, and all of them go. A question mark carries
    // meaning and stays.
    EXPECT_EQ(without_end_punctuation("Done. , ;:…  "), "Done");
    EXPECT_EQ(without_end_punctuation("Why?"), "Why?");
    EXPECT_EQ(without_end_punctuation("..."), "");
}

TEST(PreviewLine, EllipsisAndBounds) {
    // Exactly 160 characters is the longest text that passes uncut.
    const std::string exact(160, 'a');
    struct Case {
        std::string text;
        bool force;
        std::string line;
    };
    // The ellipsis counts towards the 160: 161 letters become 159 and the mark. With 158 letters
    // and ". x", the cut at 159 leaves a final full stop, which is trimmed before the mark is
    // added. Dots already at the end fold into a single mark.
    const Case cases[] = {
        {"word...", false, "word…"},
        {"word … ...  ", false, "word…"},
        {exact, false, exact},
        {std::string(161, 'b'), false, std::string(159, 'b') + "…"},
        {std::string(158, 'c') + ".x", false, std::string(158, 'c') + ".x"},
        {std::string(158, 'c') + ". x", false, std::string(158, 'c') + "…"},
        {"One sentence.", true, "One sentence…"},
        {"Short", false, "Short"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preview_line(c.text, c.force), c.line) << c.text;
    }
}

TEST(MessagePreview, PrimaryFallbackAndForcedEllipsis) {
    // The fallback says more than the primary, so the ellipsis is forced although the primary is
    // short. With an equal or absent fallback the full stop stays.
    EXPECT_EQ(message_preview(std::string("Fixed the build."), std::string("Fixed the build. Then more work.")),
              "Fixed the build…");
    EXPECT_EQ(message_preview(std::string("Fixed the build."), std::string("Fixed the build.")), "Fixed the build.");
    EXPECT_EQ(message_preview(std::string("Done."), std::nullopt), "Done.");
    // A primary of nothing but punctuation counts as empty, and the fallback goes through the same
    // Markdown reduction.
    EXPECT_EQ(message_preview(std::string("..."), std::string("Fallback *text*")), "Fallback text");
    EXPECT_EQ(message_preview(std::nullopt, std::string("Only fallback")), "Only fallback");
    EXPECT_EQ(message_preview(std::string(" "), std::nullopt), std::nullopt);
    EXPECT_EQ(message_preview(std::nullopt, std::nullopt), std::nullopt);
}

} // namespace
} // namespace tovalo::chat::presentation::messages
