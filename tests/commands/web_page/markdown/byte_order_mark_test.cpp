// A page read from a file or an editor may begin with a byte order mark,
// which a browser takes off while decoding: the conversion reads the page
// behind it, its head as a head.
#include "commands/web_page/markdown/html_to_markdown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::commands::web_page::markdown {
namespace {

TEST(HtmlToMarkdown, ReadsThePageBehindAByteOrderMark) {
    const std::string pages[] = {
        "<!doctype html><html><head><title>Notes</title><style>p { color: red }</style></head>"
        "<body><h1>Top</h1><p>Text.</p></body></html>",
        "<title>Notes</title><h1>Top</h1><p>Text.</p>",
        "<p>Text only.</p>",
    };
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        const std::string plain = html_to_markdown(page, "https://docs.example/");
        EXPECT_EQ(html_to_markdown("\xEF\xBB\xBF" + page, "https://docs.example/"), plain);
        EXPECT_EQ(plain.find("\xEF\xBB\xBF"), std::string::npos);
    }
}

} // namespace
} // namespace tovalo::commands::web_page::markdown
