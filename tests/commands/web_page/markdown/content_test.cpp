#include "commands/web_page/markdown/content.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovalo::commands::web_page::markdown::content {
namespace {

models::ChatWebPageHtml page(std::string final_url, std::optional<std::string> type, std::string text) {
    return {"  " + final_url, std::move(final_url), std::move(type), std::move(text)};
}

TEST(PreviewMarkdown, EscapesTheHeadingAndFillsBlankContent) {
    EXPECT_EQ(build_web_page_markdown_for_preview("a#b\\c", "  body \n"), "# a\\#b\\\\c\n\nbody");
    EXPECT_EQ(build_web_page_markdown_for_preview("T", " \n\t"), "# T\n\n_No readable page content found._");
    const auto preview = convert_extracted_markdown_to_preview("s", "https://e.test/", "a#b\\c", "x");
    EXPECT_EQ(preview.title, "a#b\\c");
    EXPECT_EQ(preview.markdown, "# a\\#b\\\\c\n\nx");
}

TEST(PreviewTitle, FromTheAddressHost) {
    EXPECT_EQ(web_page_title_from_url_for_preview("https://Docs.Example:8443/a"), "docs.example");
    EXPECT_EQ(web_page_title_from_url_for_preview("http://[::1]:80/"), "[::1]");
    EXPECT_EQ(web_page_title_from_url_for_preview("not a url"), "Web page");
    EXPECT_EQ(web_page_title_from_url_for_preview("file:///tmp/x"), "Web page");
}

TEST(ConvertPage, ChoosesMarkdownByTypeOrPath) {
    const std::string readme = "\n# \n\n# Guide\n## Part\nbody \n";
    struct Case {
        const char* url;
        std::optional<std::string> type;
        bool markdown;
    };
    const Case cases[] = {
        {"https://e.test/README.MD", "text/plain; charset=utf-8", true},
        {"https://e.test/notes.markdown?x=1", "TEXT/PLAIN", true},
        {"https://e.test/any", "text/markdown", true},
        {"https://e.test/README.md/", "text/plain", false},
        {"https://e.test/README.md", "text/html", false},
        {"https://e.test/README.md", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto preview = convert_web_page_to_markdown_preview(page(c.url, c.type, readme));
        if (c.markdown) {
            EXPECT_EQ(preview.title, "Guide") << c.url;
            EXPECT_EQ(preview.markdown, "# Guide\n\n# \n\n# Guide\n## Part\nbody") << c.url;
        } else {
            EXPECT_EQ(preview.title, "e.test") << c.url;
            EXPECT_EQ(preview.markdown, "# e.test\n\n# # Guide ## Part body") << c.url;
        }
        EXPECT_EQ(preview.final_url, c.url);
        EXPECT_EQ(preview.source_url, std::string("  ") + c.url);
    }
    EXPECT_EQ(convert_web_page_to_markdown_preview(page("https://e.test/x.md", "text/markdown", "## Part\nz")).title,
              "e.test");
}

TEST(ConvertPage, HtmlGoesThroughTheReadablePart) {
    const auto preview = convert_web_page_to_markdown_preview(
        page("https://site.test/blog/post", "text/html",
             "<html><head><title>Post &amp; more</title></head><body><nav>menu</nav>"
             "<main><h2>Intro</h2><p>Read <a href=\"/docs\">docs</a>.</p>"
             "<img src=\"/logo.png\" alt=\"Site\"><img src=\"chart.png\" alt=\"Chart\"></main></body></html>"));
    EXPECT_EQ(preview.title, "Post & more");
    EXPECT_EQ(preview.markdown, "# Post & more\n\n## Intro\n\nRead [docs](https://site.test/docs).\n\n"
                                "![Chart](https://site.test/blog/chart.png)");
    const auto empty = convert_web_page_to_markdown_preview(page("http://1.2.3.4/", "text/html", "<body> </body>"));
    EXPECT_EQ(empty.markdown, "# 1.2.3.4\n\n_No readable page content found._");
}

// Server-rendered web components preview as a browser draws them: each
// host's declarative shadow root, the host's children in its slots.
TEST(ConvertPage, WebComponentsPreviewAsDrawn) {
    const auto preview = convert_web_page_to_markdown_preview(page(
        "https://shop.test/list", "text/html",
        "<html><head><title>List</title></head><body><main><todo-list><template shadowrootmode=\"open\">"
        "<h2>Shopping</h2><ul><li>Buy milk</li><li><slot></slot></li></ul></template>Buy bread</todo-list>"
        "<my-card><template shadowrootmode=\"closed\"><p><slot name=\"who\"></slot> wrote: <slot></slot></p>"
        "</template><b slot=\"who\">Ada</b>Done soon.</my-card></main></body></html>"));
    EXPECT_EQ(preview.markdown, "# List\n\n## Shopping\n\n- Buy milk\n- Buy bread\n\n**Ada** wrote: Done soon.");
}

TEST(ConvertExtracted, TrimsTitleOrTakesTheHostAndCleans) {
    const auto titled = convert_extracted_markdown_to_preview("a", "https://e.test/x", "  Hello ", "t  \n\n\n\n\nu");
    EXPECT_EQ(titled.title, "Hello");
    EXPECT_EQ(titled.markdown, "# Hello\n\nt\n\n\nu");
    const auto untitled = convert_extracted_markdown_to_preview("a", "https://E.test/x", " ", "");
    EXPECT_EQ(untitled.title, "e.test");
    EXPECT_EQ(untitled.markdown, "# e.test\n\n_No readable page content found._");
    EXPECT_EQ(untitled.source_url, "a");
    EXPECT_EQ(untitled.final_url, "https://E.test/x");
}

TEST(PreviewRecord, KeysInDeclaredOrder) {
    const models::ChatWebPageMarkdownPreview preview{"t", "m", "s", "f"};
    EXPECT_EQ(to_ordered_json(preview).dump(), R"({"title":"t","markdown":"m","sourceUrl":"s","finalUrl":"f"})");
}

} // namespace
} // namespace tovalo::commands::web_page::markdown::content
