// The page conversion's parse where gumbo fails one of its own assertions.
#include "commands/web_page/markdown/html_to_markdown.hpp"

#include "platform/html/document.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovalo::commands::web_page::markdown {
namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

// gumbo, linked into the program, binds its assertions to the program's
// __assert_fail: markup that fails one is refused and the process goes on.
// The conversion's nesting pass already rewrites these two (its CDATA
// sections become comments, and a table part's name in SVG is left out:
// the second then holds no text the conversion writes), so they reach the
// parser as they are through parse_document.
TEST(HtmlToMarkdownDeathTest, AnAssertionTheParserFailsRefusesThePage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Page {
        const char* html;
        const char* markdown;
    };
    static constexpr Page pages[]{{"<table><math><mi><![CDATA[a]]>x", "x"},
                                  {"<table><svg><td><title><template></template></table>x", ""}};
    EXPECT_EXIT(
        {
            for (const auto& [html, markdown] : pages) {
                const auto document = platform::html::parse_document(html);
                if (document || document.error() != "the HTML parser fails on it")
                    fail(std::string("not refused: ") + html);
                if (const std::string converted = html_to_markdown(html, "https://docs.example/"); converted != markdown)
                    fail(std::string("not converted: ") + html + " gives " + converted);
            }
            if (html_to_markdown("<p>one <b>two</b></p>", "https://docs.example/") != "one **two**") fail("no conversion after");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tovalo::commands::web_page::markdown
