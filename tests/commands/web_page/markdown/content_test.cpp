/*
 * Checks how a fetched page or a browser's extracted markdown becomes the preview record: a title,
 * markdown under a heading made from that title, and the two addresses. A fetched page is either
 * kept as markdown or converted from HTML, depending on its type and path; extracted markdown
 * skips that choice and is just cleaned. Both ways share the title taken from the host and the
 * placeholder for blank content. The longest test builds its pages from the converter's own
 * element lists, so it follows changes to them.
 */
#include "commands/web_page/markdown/content.hpp"
#include "commands/web_page/markdown/html.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tovalo::commands::web_page::markdown::content {
namespace {

// The source address is the final one with two spaces in front, so a mix-up of the two shows.
// Braced initializers run left to right, so the concatenation reads final_url before it is moved
// from.
models::ChatWebPageHtml page(std::string final_url, std::optional<std::string> type, std::string text) {
    return {"  " + final_url, std::move(final_url), std::move(type), std::move(text)};
}

TEST(PreviewMarkdown, EscapesTheHeadingAndFillsBlankContent) {
    // Both # and backslash are escaped in the heading, and the body is trimmed.
    EXPECT_EQ(build_web_page_markdown_for_preview("a#b\\c", "  body \n"), "# a\\#b\\\\c\n\nbody");
    EXPECT_EQ(build_web_page_markdown_for_preview("T", " \n\t"), "# T\n\n_No readable page content found._");
    const auto preview = convert_extracted_markdown_to_preview("s", "https://e.test/", "a#b\\c", "x");
    // The title field keeps the plain text; escaping applies to the heading line alone.
    EXPECT_EQ(preview.title, "a#b\\c");
    EXPECT_EQ(preview.markdown, "# a\\#b\\\\c\n\nx");
}

TEST(PreviewTitle, FromTheAddressHost) {
    // The host is lower-cased and loses its port, while an IPv6 host keeps its brackets. Text that
    // is no address, or a file address without a host, gives the fixed title.
    EXPECT_EQ(web_page_title_from_url_for_preview("https://Docs.Example:8443/a"), "docs.example");
    EXPECT_EQ(web_page_title_from_url_for_preview("http://[::1]:80/"), "[::1]");
    EXPECT_EQ(web_page_title_from_url_for_preview("not a url"), "Web page");
    EXPECT_EQ(web_page_title_from_url_for_preview("file:///tmp/x"), "Web page");
}

TEST(ConvertPage, ChoosesMarkdownByTypeOrPath) {
    // The first heading is empty and must be passed over, so the title is "Guide".
    const std::string readme = "\n# \n\n# Guide\n## Part\nbody \n";
    struct Case {
        const char* url;
        std::optional<std::string> type;
        bool markdown;
    };
    // text/markdown is enough on any path. text/plain also needs a path ending in .md or
    // .markdown, whatever its case and ignoring the query; a trailing slash spoils the ending.
    // With text/html or no type the path does not help.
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
            // The source is kept as written apart from trimming, so "# Guide" appears twice: once
            // as the added heading and once from the page.
            EXPECT_EQ(preview.markdown, "# Guide\n\n# \n\n# Guide\n## Part\nbody") << c.url;
        } else {
            EXPECT_EQ(preview.title, "e.test") << c.url;
            // Read as HTML, the text has no tags, so its line breaks collapse to spaces and the #
            // signs are plain characters.
            EXPECT_EQ(preview.markdown, "# e.test\n\n# # Guide ## Part body") << c.url;
        }
        EXPECT_EQ(preview.final_url, c.url);
        EXPECT_EQ(preview.source_url, std::string("  ") + c.url);
    }
    // A second-level heading does not supply a title, so the host does.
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
    // Addresses resolve against the final address: "/docs" from the site's root, "chart.png" from
    // /blog/. The menu outside main and the picture with the alt text "Site" are dropped.
    EXPECT_EQ(preview.markdown, "# Post & more\n\n## Intro\n\nRead [docs](https://site.test/docs).\n\n"
                                "![Chart](https://site.test/blog/chart.png)");
    const auto empty = convert_web_page_to_markdown_preview(page("http://1.2.3.4/", "text/html", "<body> </body>"));
    EXPECT_EQ(empty.markdown, "# 1.2.3.4\n\n_No readable page content found._");
}

// Component names (`nav-bar`, `article-card`, `title-bar`) are everyday names
// of served HTML: each name the preview removes or looks for, taken from the
// lists the code uses, gets a custom element whose name begins with it before
// a real element of that name. The page must preview as it does with a
// custom element whose name begins with no element's name.
TEST(ConvertPage, ACustomElementIsNotTheElementItsNameBeginsWith) {
    // The page address stays the same for both previews being compared, so relative links cannot
    // make them differ.
    const auto preview_of = [](const std::string& html) {
        return convert_web_page_to_markdown_preview(page("https://site.test/a/", "text/html", html)).markdown;
    };
    const auto element = [](std::string_view name, std::string_view attributes, std::string_view content) {
        return fmt::format("<{} {}>{}</{}>", name, attributes, content, name);
    };
    struct Case {
        std::string name; // the element's name, and with "-x" the custom element's
        std::string page; // "{}" where the custom element stands
        std::string attributes = "data-kind=\"teaser\""; // the custom element's
    };
    std::vector<Case> cases;
    // Names come from the converter's list, so a name added there is tested without a change here.
    for (const std::string_view name : html::removed_element_names()) {
        // These two take no end tag, so their real element is written as a lone start tag with no
        // content.
        const bool void_element = name == "input" || name == "source";
        const std::string real = void_element ? fmt::format("<{} name=\"q\">", name) : element(name, "", "Furniture");
        cases.push_back({std::string(name), "<html><head><title>Post</title></head><body>{}<h1>Heading</h1>"
                                            "<p>First paragraph.</p>" + real + "<p>Last paragraph.</p></body></html>"});
    }
    // The custom element carries the same attribute and word as the real part, which leaves the
    // name as the sole difference between them.
    for (const auto& part : html::readable_parts()) {
        const std::string attributes =
            part.attribute.empty() ? std::string("data-kind=\"teaser\"")
                                   : fmt::format("{}=\"{}\"", part.attribute, part.word);
        const std::string real = element(part.element, attributes, "<h1>Heading</h1><p>Body text.</p>");
        // A body part cannot sit inside another body, so there the custom element goes between the
        // head and the real body tag.
        const std::string before =
            part.element == "body" ? "<html><head><title>Post</title></head>{}"
                                   : "<html><head><title>Post</title></head><body><p>Intro.</p>{}";
        cases.push_back({std::string(part.element),
                         before + real + (part.element == "body" ? "</html>" : "<p>After.</p></body></html>"),
                         attributes});
    }
    // An image tag's own attributes are what the preview reads of it.
    cases.push_back({"img",
                     "<html><body><h1>Heading</h1>{}<p><img alt=\"Photo\" data-src=\"/p.png\"></p></body></html>",
                     "alt=\"Photo\" data-src=\"/p.png\""});
    cases.push_back(
        {"title", "<html><head>{}<title>Real title</title></head><body><h1>Heading</h1><p>Text.</p></body></html>"});

    for (const auto& c : cases) {
        // Puts the custom element in place of the first "{}", so a case's page needs exactly one
        // and no earlier braces of that form.
        const auto with = [&](std::string_view custom_name) {
            std::string html = c.page;
            html.replace(html.find("{}"), 2, element(custom_name, c.attributes, "Custom words"));
            return html;
        };
        // For "nav" this compares "nav-x" with "x-widget": same page, same attributes, same words.
        // Matching an element by the start of its name would treat the two differently.
        const std::string expected = preview_of(with("x-widget"));
        // Two empty previews would also be equal, so the real content has to appear before the
        // comparison means anything.
        EXPECT_NE(expected.find("Heading"), std::string::npos) << c.name << ": the case's page shows nothing";
        EXPECT_EQ(preview_of(with(c.name + "-x")), expected) << c.name;
    }
}

// Server-rendered web components preview as a browser draws them: each
// host's declarative shadow root, the host's children in its slots.
TEST(ConvertPage, WebComponentsPreviewAsDrawn) {
    // "Buy bread" has no slot name and fills the unnamed slot, becoming the second list item. In
    // the card, Ada goes to the slot named "who" and the remaining text to the unnamed one. Open
    // and closed roots are drawn alike.
    const auto preview = convert_web_page_to_markdown_preview(page(
        "https://shop.test/list", "text/html",
        "<html><head><title>List</title></head><body><main><todo-list><template shadowrootmode=\"open\">"
        "<h2>Shopping</h2><ul><li>Buy milk</li><li><slot></slot></li></ul></template>Buy bread</todo-list>"
        "<my-card><template shadowrootmode=\"closed\"><p><slot name=\"who\"></slot> wrote: <slot></slot></p>"
        "</template><b slot=\"who\">Ada</b>Done soon.</my-card></main></body></html>"));
    EXPECT_EQ(preview.markdown, "# List\n\n## Shopping\n\n- Buy milk\n- Buy bread\n\n**Ada** wrote: Done soon.");
}

TEST(ConvertExtracted, TrimsTitleOrTakesTheHostAndCleans) {
    // Spaces at the end of a line are removed and a run of five line breaks is cut to three, which
    // leaves two blank lines.
    const auto titled = convert_extracted_markdown_to_preview("a", "https://e.test/x", "  Hello ", "t  \n\n\n\n\nu");
    EXPECT_EQ(titled.title, "Hello");
    EXPECT_EQ(titled.markdown, "# Hello\n\nt\n\n\nu");
    const auto untitled = convert_extracted_markdown_to_preview("a", "https://E.test/x", " ", "");
    // Lower-casing affects the title alone; final_url below keeps its capital E.
    EXPECT_EQ(untitled.title, "e.test");
    EXPECT_EQ(untitled.markdown, "# e.test\n\n_No readable page content found._");
    EXPECT_EQ(untitled.source_url, "a");
    EXPECT_EQ(untitled.final_url, "https://E.test/x");
}

TEST(PreviewRecord, KeysInDeclaredOrder) {
    const models::ChatWebPageMarkdownPreview preview{"t", "m", "s", "f"};
    // A plain nlohmann json object sorts its keys and would begin with finalUrl; the ordered kind
    // keeps the order in which they were inserted.
    EXPECT_EQ(to_ordered_json(preview).dump(), R"({"title":"t","markdown":"m","sourceUrl":"s","finalUrl":"f"})");
}

} // namespace
} // namespace tovalo::commands::web_page::markdown::content
