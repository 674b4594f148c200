#include "commands/web_page/markdown/html.hpp"
#include "support/cpu_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tovalo::commands::web_page::markdown::html {
namespace {

TEST(HtmlTitle, OneLineWithReferencesDecodedOnce) {
    EXPECT_EQ(html_title("<html><body>no title</body></html>"), std::nullopt);
    EXPECT_EQ(html_title("<title>   </title>"), std::nullopt);
    EXPECT_EQ(html_title("<TITLE lang=en>Tom &amp; <b>Jerry</b>\n   and\tfriends</TITLE>"),
              "Tom & Jerry and friends");
    EXPECT_EQ(html_title("<title>&amp;lt; &lt;b&gt; &quot;q&quot; &#39;a&#39;</title>"), "&lt; <b> \"q\" 'a'");
    EXPECT_EQ(html_title("<title>first</title><title>second</title>"), "first");
}

TEST(HtmlAttributes, QuotedValuesAfterSpaceOrTagStart) {
    EXPECT_EQ(html_attribute_raw_value("<img SRC = ' /A.png ' alt=x>", "src"), "/A.png");
    EXPECT_EQ(html_attribute_value("<img SRC=\"/A.png\">", "src"), "/a.png");
    EXPECT_EQ(html_attribute_raw_value("<img alt=\"\">", "alt"), "");
    EXPECT_EQ(html_attribute_raw_value("<img alt=x>", "alt"), std::nullopt);                 // unquoted
    EXPECT_EQ(html_attribute_raw_value("<img data-src=\"a\">", "src"), std::nullopt);       // not after space
    // The value ends at the quote that opened it; the other quote is text.
    EXPECT_EQ(html_attribute_raw_value("<img alt=\"it's\">", "alt"), "it's");
    EXPECT_EQ(html_attribute_raw_value("<img alt='\"Hi\" she said' src=\"/a.png\">", "alt"), "\"Hi\" she said");
    EXPECT_EQ(html_attribute_raw_value("<img alt='it\"s' src=\"/a.png\">", "src"), "/a.png");
    EXPECT_EQ(html_attribute_raw_value("<img alt=\"it's>", "alt"), std::nullopt);          // never closed
    EXPECT_EQ(first_regex_capture("abc", "(unclosed"), std::nullopt);
    EXPECT_EQ(first_regex_capture("abc", "(x)?abc"), std::nullopt);
}

TEST(ReadableFragment, DropsDecorativeImagesOnly) {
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
        {R"(<img src="/a/b.png" alt="x" ROLE="presentation">)", false},
        {R"(<img src="/a/b.png" alt="x" class="site-icon">)", false},
        {R"(<img src="/a/b.png" alt="x" class="theme-dark-image">)", false},
        {R"(<img data-src="/brand/LOGO.svg" alt="x">)", false},
        {R"(<img src="/photos/cat.png" alt='"'>)", true},
        {R"(<img src="/photos/cat.png" alt="It's a cat">)", true},
    };
    for (const auto& c : cases) {
        const std::string page = std::string("a ") + c.tag + " b";
        const std::string out = readable_html_fragment(page);
        EXPECT_EQ(out.find("<img") != std::string::npos, c.kept) << c.tag << " -> " << out;
        if (!c.kept) {
            EXPECT_EQ(out, "a  b") << c.tag;
        }
    }
}

TEST(ReadableFragment, LazyImagesGainALeadingSource) {
    EXPECT_EQ(readable_html_fragment(R"(<IMG alt="Chart" data-src="/c.png">)"),
              R"(<img src="/c.png" alt="Chart" data-src="/c.png">)");
    EXPECT_EQ(readable_html_fragment(R"(<img alt="Chart" data-lazy-src="/l.png">)"),
              R"(<img src="/l.png" alt="Chart" data-lazy-src="/l.png">)");
    // A quote of the other kind belongs to the address.
    EXPECT_EQ(readable_html_fragment(R"(<img alt="Chart" data-src="/it's.png">)"),
              R"(<img src="/it's.png" alt="Chart" data-src="/it's.png">)");
    EXPECT_EQ(readable_html_fragment(R"(<img alt="Chart" data-src='/say"hi".png'>)"),
              R"(<img src='/say"hi".png' alt="Chart" data-src='/say"hi".png'>)");
    // An empty src attribute is still a src attribute.
    EXPECT_EQ(readable_html_fragment(R"(<img src="" alt="Chart" data-src="/c.png">)"),
              R"(<img src="" alt="Chart" data-src="/c.png">)");
}

TEST(ReadableFragment, RemovesPageFurniture) {
    EXPECT_EQ(readable_html_fragment("a<script>var x = '<b>';</script>b<nav class=x>menu</nav>c<input type=text>d"
                                     "<source src=x.webm/>e<devsite-header>h</devsite-header>f"),
              "abcdef");
    // Only the first closing tag ends a removed element; a longer name is not the element.
    EXPECT_EQ(readable_html_fragment("<form><form>x</form>y</form><formula>z</formula>"),
              "y</form><formula>z</formula>");
}

TEST(ReadableFragment, PicksTheReadablePart) {
    struct Case {
        const char* name;
        const char* page;
        const char* expected;
    };
    const Case cases[] = {
        {"article body beats main",
         R"(<body><main>main</main><div class="content devsite-article-body">docs</div></body>)", "docs"},
        {"nested divs close at their own tag",
         R"(<div id="feature-bullets"><div>one</div><div>two<br/></div>end</div>after)",
         "<div>one</div><div>two<br/></div>end"},
        {"unclosed div falls to the next rule",
         R"(<body><div id="feature-bullets"><div>one</div>open<main>m</main></body>)", "m"},
        {"role main", R"(<div role="main x">r</div><main>m</main>)", "r"},
        {"article beats main", "<article class=post>a<article>b</article>c</article><main>m</main>",
         "a<article>b</article>c"},
        {"main", "<body>b<main id=1>m</main></body>", "m"},
        {"body", "<html><body class=x>b</body></html>", "b"},
        {"empty main still wins", "<body>b<main></main></body>", ""},
        {"whole page", "<p>text <nav>n</nav>more</p>", "<p>text more</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(readable_html_fragment(c.page), c.expected) << c.name;
}

// A name is the whole name the tokenizer reads, for elements, attributes and
// the words of an attribute's value alike.
TEST(ReadableFragment, NamesAreWholeNames) {
    struct Case {
        const char* name;
        const char* page;
        const char* expected;
    };
    const Case cases[] = {
        {"a longer element name is another element", "<nav-bar>top</nav-bar>a<nav>n</nav>b", "<nav-bar>top</nav-bar>ab"},
        {"the name ends at white space, / or >",
         "a<nav\tclass=x>1</nav>b<nav\n>2</nav>c<nav/>d</nav>e<NAV>3</nav>f", "abcef"},
        {"a custom element inside counts no depth",
         R"(<div id="feature-bullets">a<div-x>b</div-x>c<div>d</div>e</div>f)", "a<div-x>b</div-x>c<div>d</div>e"},
        {"a custom element's end tag does not close",
         R"(<article>a<article-card>b</article-card>c</article>d)", "a<article-card>b</article-card>c"},
        {"a longer attribute name is another attribute",
         R"(<div data-role="main">x</div><div role="main">r</div>)", "r"},
        {"a longer word is another word", R"(<div role="main-content">x</div><main>m</main>)", "m"},
        {"the word among others", "<div class='a\tdevsite-article-body b'>d</div><main>m</main>", "d"},
        {"after another attribute's quote", R"(<div title="t"role="main">r</div><main>m</main>)", "r"},
        {"main by its whole name", "<body><mainframe>x</mainframe><main>m</main></body>", "m"},
        {"body by its whole name", "<html><body-x>x</body-x><body class=a>b</body></html>", "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(readable_html_fragment(c.page), c.expected) << c.name;
    EXPECT_EQ(html_title("<title-bar>Bar</title-bar><title lang=en>Real</title>"), "Real");
    EXPECT_EQ(readable_html_fragment(R"(<img-x alt="A" data-src="/a.png">)"), R"(<img-x alt="A" data-src="/a.png">)");
}

TEST(ReadableFragment, NeverClosedElementsStayLinearOnALargePage) {
    std::string page = "<html><body><main>";
    const std::string filler(900, 'x');
    while (page.size() < 8 * 1024 * 1024) {
        page += "<input type=\"text\" name=\"q\"><source src=\"a.webm\"><p>" + filler + "</p>";
    }
    page += "</main></body></html>";
    const auto started = testing::thread_cpu_time();
    const std::string fragment = readable_html_fragment(page);
    const auto elapsed = testing::thread_cpu_time() - started;
    EXPECT_EQ(fragment.find("<input"), std::string::npos);
    EXPECT_EQ(fragment.find("<source"), std::string::npos);
    EXPECT_TRUE(fragment.starts_with("<p>xxx"));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(RemoveElements, MatchesTheCaseInsensitivePattern) {
    struct Case {
        const char* html;
        const char* expected;
    };
    const Case cases[] = {
        {"a<SCRIPT>x</script>b", "ab"},
        {"a<script>x</SCRIPT>b", "ab"},
        {"a<script src=x>b", "ab"},
        {"a<script/>b</script>c", "ac"},
        {"a<scripts>b</scripts>", "a<scripts>b</scripts>"},
        {"a<script", "a<script"},
        {"a<script x=1 b", "a<script x=1 b"},
        {"<script>1</script><script>2</script>c", "c"},
        {"a<script>x</script >b</script>c", "ac"},
    };
    for (const auto& c : cases) EXPECT_EQ(remove_elements(c.html, "script"), c.expected) << c.html;
}

} // namespace
} // namespace tovalo::commands::web_page::markdown::html
