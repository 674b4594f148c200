// The page conversion's parse, in a process of its own where gumbo was never
// opened (the death tests' child): every gumbo function is bound before the
// parse's timer runs, and without gumbo the page is refused in words naming
// the library while the process goes on.
#include "commands/web_page/markdown/html_to_markdown.hpp"

#include "platform/dl/libraries.hpp"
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

TEST(HtmlToMarkdownDeathTest, TheParserIsBoundBeforeItsTimerRunsOrThePageIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto markdown = html_to_markdown("<h1>Top</h1><p>one <b>two</b></p>", "https://docs.example/");
            if (markdown != "# Top\n\none **two**") fail("converted as: " + markdown);
            if (platform::dl::libgumbo.unchecked_calls_for_tests() != 0)
                fail("a gumbo function was bound on its first call");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            if (!platform::dl::libgumbo.open_instead_for_tests("libtovalo-no-such-library.so.1")) fail("gumbo was open");
            const auto markdown = html_to_markdown("<p>one</p>", "https://docs.example/");
            if (!markdown.starts_with("_This page was not converted: libtovalo-no-such-library.so.1 cannot be opened: "))
                fail("converted as: " + markdown);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// gumbo opened on first use, as in the program, binds its assertions to the
// program's __assert_fail: markup that fails one is refused and the process
// goes on. The conversion's nesting pass already rewrites these two (its
// CDATA sections become comments, and a select in MathML within a table is
// left out), so they reach the parser as they are through parse_document.
TEST(HtmlToMarkdownDeathTest, AnAssertionTheOpenedParserFailsRefusesThePage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (const char* html : {"<table><math><mi><![CDATA[a]]>x",
                                     "<table><math><select>x<mo><select></table><desc><math>"}) {
                const auto document = platform::html::parse_document(html);
                if (document || document.error() != "the HTML parser fails on it")
                    fail(std::string("not refused: ") + html);
                if (html_to_markdown(html, "https://docs.example/") != "x") fail(std::string("not converted: ") + html);
            }
            if (html_to_markdown("<p>one <b>two</b></p>", "https://docs.example/") != "one **two**") fail("no conversion after");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tovalo::commands::web_page::markdown
