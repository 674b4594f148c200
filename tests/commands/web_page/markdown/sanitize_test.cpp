/*
 * Compares whole input and output strings to fix which images the cleaning drops and how it tidies
 * white space.
 */
#include "commands/web_page/markdown/sanitize.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::web_page::markdown::sanitize {
namespace {

TEST(CleanedReadableMarkdown, RemovesOnlyUnsafeImages) {
    // The scheme is recognised after a space and in mixed case. The image ends at the first ")",
    // and the spaces on both sides stay, hence two in a row.
    EXPECT_EQ(cleaned_readable_markdown("a ![x]( JavaScript:alert(1) b ![y](https://e.test/y.png) c"),
              "a  b ![y](https://e.test/y.png) c");
    EXPECT_EQ(cleaned_readable_markdown("![p](data:image/png;base64,AAA)[link](javascript:x)"),
              "[link](javascript:x)");
}

TEST(CleanedReadableMarkdown, TidiesLines) {
    // Five blank lines shrink to two.
    EXPECT_EQ(cleaned_readable_markdown("\n\n  \none\n\n\n\n\n\ntwo\n\n"), "one\n\n\ntwo");
    // Indentation stays, since it carries meaning in Markdown.
    EXPECT_EQ(cleaned_readable_markdown("a  \t\r\n    b  \r\n\r\n- c"), "a\n    b\n\n- c");
    EXPECT_EQ(cleaned_readable_markdown(""), "");
}

} // namespace
} // namespace tovalo::commands::web_page::markdown::sanitize
