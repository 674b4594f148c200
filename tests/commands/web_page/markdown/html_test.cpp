// The link preview's steps (title, decorative and lazy images, furniture, the
// readable part), each through the real preview of a page.
#include "commands/web_page/markdown/content.hpp"
#include "support/cpu_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tovalo::commands::web_page::markdown::html {
namespace {

constexpr const char* kAddress = "https://site.test/a/";

models::ChatWebPageMarkdownPreview preview(std::string html) {
    return content::convert_web_page_to_markdown_preview({kAddress, kAddress, "text/html", std::move(html)});
}

// The preview's Markdown after its title line.
std::string body(std::string html) {
    const std::string markdown = preview(std::move(html)).markdown;
    const auto after_title = markdown.find("\n\n");
    return after_title == std::string::npos ? std::string() : markdown.substr(after_title + 2);
}

constexpr const char* kNoContent = "_No readable page content found._";

// The title is the text the parser gives the title element: references
// decoded once, a tag inside it kept as the text it is there, as a browser
// shows it in its tab.
TEST(PreviewTitle, TheTitleElementsTextOnOneLine) {
    struct Case {
        const char* html;
        const char* title;
    };
    const Case cases[] = {
        {"<html><body>no title</body></html>", "site.test"},
        {"<title>   </title>", "site.test"},
        {"<TITLE lang=en>Tom &amp; <b>Jerry</b>\n   and\tfriends</TITLE>", "Tom & <b>Jerry</b> and friends"},
        {"<title>&amp;lt; &lt;b&gt; &quot;q&quot; &#39;a&#39;</title>", "&lt; <b> \"q\" 'a'"},
        {"<title>Caf&eacute; &#x2014; menu</title>", "Caf\xC3\xA9 \xE2\x80\x94 menu"},
        {"<title>first</title><title>second</title>", "first"},
        // An icon's SVG title is not the page's.
        {"<body><svg><title>Close</title></svg><p>x</p></body>", "site.test"},
        {"<body><svg><title>Close</title></svg><title>Page</title></body>", "Page"},
        {"<head><template><title>Card</title></template><title>Page</title></head>", "Page"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview(c.html).title, c.title) << c.html;
}

TEST(PreviewSteps, DropsDecorativeImagesOnly) {
    struct Case {
        const char* tag;
        bool kept;
    };
    const Case cases[] = {
        {R"(<img src="/photos/cat.png" alt="A cat">)", true},
        {R"(<img src="/img/logo.png" alt="Company">)", false},
        {R"(<img src="/a/avatar.png" alt="Me">)", false},
        {R"(<img src="/a/b.png" alt="">)", false},
        {R"(<img src="/a/b.png" alt="   ">)", false},
        {R"(<img src="/a/b.png">)", false},
        {R"(<img src="/a/b.png" alt="x" aria-hidden="true">)", false},
        {R"(<img src="/a/b.png" alt="x" aria-hidden=TRUE>)", false},
        {R"(<img src="/a/b.png" alt="x" ROLE="presentation">)", false},
        {R"(<img src="/a/b.png" alt="x" class="site-icon">)", false},
        {R"(<img src="/a/b.png" alt="x" class="theme-dark-image">)", false},
        {R"(<img data-src="/brand/LOGO.svg" alt="x">)", false},
        {R"(<img src="/photos/cat.png" alt='"'>)", true},
        {R"(<img src="/photos/cat.png" alt="It's a cat">)", true},
        // Values as the parser reads them: unquoted, and holding what the
        // markup of a tag is made of.
        {R"(<img src=/photos/cat.png alt=Cat>)", true},
        {R"(<img src="/photos/cat.png" alt="a > b">)", true},
        {R"(<img src="/photos/cat.png" alt="Cat" title='aria-hidden="true"'>)", true},
        {R"(<img src="/logo.png" alt="" @load="n > 1">)", false},
    };
    for (const auto& c : cases) {
        const std::string out = body(std::string("<p>a ") + c.tag + " b</p>");
        EXPECT_EQ(out.find("![") != std::string::npos, c.kept) << c.tag << " -> " << out;
        if (!c.kept) EXPECT_EQ(out, "a b") << c.tag;
    }
}

TEST(PreviewSteps, LazyImagesShowTheirLazySource) {
    EXPECT_EQ(body(R"(<IMG alt="Chart" data-src="/c.png">)"), "![Chart](https://site.test/c.png)");
    EXPECT_EQ(body(R"(<img alt="Chart" data-lazy-src="/l.png">)"), "![Chart](https://site.test/l.png)");
    EXPECT_EQ(body(R"(<img alt="Chart" data-original=" l.png ">)"), "![Chart](https://site.test/a/l.png)");
    EXPECT_EQ(body(R"(<img alt="Chart" data-src="/it's.png">)"), "![Chart](https://site.test/it's.png)");
    // An empty src attribute is still a src attribute: nothing to show.
    EXPECT_EQ(body(R"(<img src="" alt="Chart" data-src="/c.png">)"), kNoContent);
}

// The furniture goes as the parser builds it: the element and all it holds,
// wherever its end tag is or is not.
TEST(PreviewSteps, RemovesPageFurniture) {
    struct Case {
        const char* html;
        const char* expected;
    };
    const Case cases[] = {
        {"a<script>var x = '<b>';</script>b<nav class=x>menu</nav>c<input type=text>d"
         "<source src=x.webm/>e<devsite-header>h</devsite-header>f",
         "abcdef"},
        {"a<SCRIPT>x</script>b", "ab"},
        {"a<script>x</SCRIPT>b", "ab"},
        {"a<script/>b</script>c", "ac"},
        {"a<scripts>b</scripts>c", "abc"},
        {"<script>1</script><script>2</script>c", "c"},
        // An end tag with white space before its ">" ends a script.
        {"a<script>x</script >b</script>c", "abc"},
        // A script left open holds the rest of the page.
        {"a<script src=x>b", "a"},
        // A form inside a form is no element; the outer one holds both texts.
        {"<form><form>x</form>y</form><formula>z</formula>", "yz"},
        {"<p>One <button>Buy</button>two <select><option>A</select> three</p>", "One two three"},
        {"<article><header><h1>Site</h1></header><p>Text.</p><footer>Footer</footer></article>", "Text."},
        {"<main><pre>code <button>copy</button>here</pre></main>", "```\ncode here\n```"},
    };
    for (const auto& c : cases) EXPECT_EQ(body(c.html), c.expected) << c.html;
}

TEST(PreviewSteps, PicksTheReadablePart) {
    struct Case {
        const char* name;
        const char* page;
        const char* expected;
    };
    const Case cases[] = {
        {"article body beats main",
         R"(<body><main>main</main><div class="content devsite-article-body">docs</div></body>)", "docs"},
        {"nested divs close at their own tag",
         R"(<div id="feature-bullets"><div>one</div><div>two<br/></div>end</div>after)", "one\n\ntwo\n\nend"},
        // The parser ends the div with the body: it holds the main.
        {"an unclosed div holds the rest", R"(<body><div id="feature-bullets"><div>one</div>open<main>m</main></body>)",
         "one\n\nopen\n\nm"},
        {"dp container", R"(<main>m</main><div id="dp-container">d</div>)", "d"},
        {"role main", R"(<div role="main x">r</div><main>m</main>)", "r"},
        {"article beats main", "<article class=post>a<article>b</article>c</article><main>m</main>", "a\n\nb\n\nc"},
        {"main", "<body>b<main id=1>m</main></body>", "m"},
        {"body", "<html><body class=x>b</body></html>", "b"},
        {"empty main still wins", "<body>b<main></main></body>", kNoContent},
        {"no container", "<p>text <span><button>b</button></span>more</p>", "text more"},
        // Furniture is gone before a part is looked for.
        {"a main inside a header", "<header><main>menu</main></header><article>post</article>", "post"},
        {"a container that is not drawn", "<main hidden>old</main><main>new</main>", "new"},
    };
    for (const auto& c : cases) EXPECT_EQ(body(c.page), c.expected) << c.name;
}

// A name is the whole name the tokenizer reads, for elements, attributes and
// the words of an attribute's value alike.
TEST(PreviewSteps, NamesAreWholeNames) {
    struct Case {
        const char* name;
        const char* page;
        const char* expected;
    };
    const Case cases[] = {
        {"a longer element name is another element", "<nav-bar>top</nav-bar>a<nav>n</nav>b", "topab"},
        {"the name ends at white space, / or >", "a<nav\tclass=x>1</nav>b<nav\n>2</nav>c<nav/>d</nav>e<NAV>3</nav>f", "abcef"},
        {"a custom element inside counts no depth",
         R"(<div id="feature-bullets">a<div-x>b</div-x>c<div>d</div>e</div>f)", "abc\n\nd\n\ne"},
        {"a custom element's end tag does not close", R"(<article>a<article-card>b</article-card>c</article>d)",
         "abc"},
        {"a longer attribute name is another attribute", R"(<div data-role="main">x</div><div role="main">r</div>)",
         "r"},
        {"a longer word is another word", R"(<div role="main-content">x</div><main>m</main>)", "m"},
        {"the word among others", "<div class='a\tdevsite-article-body b'>d</div><main>m</main>", "d"},
        {"after another attribute's quote", R"(<div title="t"role="main">r</div><main>m</main>)", "r"},
        {"main by its whole name", "<body><mainframe>x</mainframe><main>m</main></body>", "m"},
        {"body by its whole name", "<html><body-x>x</body-x><body class=a>b</body></html>", "xb"},
    };
    for (const auto& c : cases) EXPECT_EQ(body(c.page), c.expected) << c.name;
    EXPECT_EQ(preview("<title-bar>Bar</title-bar><title lang=en>Real</title>").title, "Real");
    EXPECT_EQ(body(R"(<img-x alt="A" data-src="/a.png">)"), kNoContent);
}

TEST(PreviewSteps, NeverClosedElementsStayLinearOnALargePage) {
    std::string page = "<html><body><main>";
    const std::string filler(900, 'x');
    while (page.size() < 8 * 1024 * 1024) {
        page += "<input type=\"text\" name=\"q\"><source src=\"a.webm\"><p>" + filler + "</p>";
    }
    page += "</main></body></html>";
    const auto started = testing::thread_cpu_time();
    const std::string markdown = body(page);
    const auto elapsed = testing::thread_cpu_time() - started;
    EXPECT_TRUE(markdown.starts_with(filler + "\n\n" + filler)) << markdown.substr(0, 100);
    EXPECT_EQ(markdown.find_first_not_of("x\n"), std::string::npos);
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

} // namespace
} // namespace tovalo::commands::web_page::markdown::html
