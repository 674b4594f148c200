// The link preview reads a page once, as the parser builds it and a browser
// draws it: what only looks like a tag (in a comment, an attribute's value, a
// template's content, a script's or a textarea's text) takes no part in any
// of its steps, an element's attributes are read as the parser reads them,
// shadow roots are drawn around and on the readable part, and what a browser
// does not draw is not written.
#include "commands/web_page/markdown/content.hpp"
#include "commands/web_page/markdown/html.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::web_page::markdown::reading {
namespace {

// Its host is the heading expected of a page without a title: the cases further down that have no
// title element start with "# site.test".
constexpr const char* kAddress = "https://site.test/a/";

// Takes the page through the whole conversion, so a test sees only what the steps produce
// together. The one address fills the first two fields, and no test here depends on them
// differing.
models::ChatWebPageMarkdownPreview preview(const std::string& html) {
    return content::convert_web_page_to_markdown_preview({kAddress, kAddress, "text/html", html});
}

// Each step of the preview, as a page where `{decoy}` stands before the
// element the step acts on (`{real}`), and that element's spellings.
struct Step {
    // Heads the failure messages, the one way to tell which pass of the loops failed.
    std::string name;
    // Has to hold both placeholders, since filled() replaces the first of each and
    // std::string::replace throws when find has no match.
    std::string page;
    // The element as the page has it, with one attribute unquoted, and with
    // an attribute value holding a ">" besides (as templates of Alpine.js,
    // Vue and Angular write them).
    std::string real;
    std::string real_unquoted;
    std::string real_with_gt;
    // The opening tag and the whole element of a decoy of the step.
    std::string open;
    std::string whole;
};

// Takes the page by value, so that a step's page can be filled again for the next decoy. The
// counts 7 and 6 are the lengths of the two placeholders. The decoy goes in first and "{real}" is
// searched for afterwards, so a decoy must not hold that text itself.
std::string filled(std::string page, std::string_view decoy, std::string_view real) {
    page.replace(page.find("{decoy}"), 7, decoy);
    page.replace(page.find("{real}"), 6, real);
    return page;
}

// Builds the steps from the lists the html namespace exports, so a name or part added there is
// tested here without a change. Images and the title have no such list and are written out at the
// end.
std::vector<Step> steps() {
    std::vector<Step> steps;
    // The element stands between two paragraphs, so a reading that runs past its end, or starts
    // too early, loses text that the comparison will miss. The heading is there for the check
    // every step's page has to pass.
    const std::string furniture_page = "<html><head><title>Post</title></head><body><h1>Heading</h1>{decoy}"
                                       "<p>First paragraph.</p>{real}<p>Last paragraph.</p></body></html>";
    for (const std::string_view view : html::removed_element_names()) {
        const std::string name(view);
        // These two have no end tag in HTML. Written like the others, the word "Furniture" would
        // be text of the page and not of the element.
        const bool void_element = name == "input" || name == "source";
        const auto element = [&](std::string_view attributes) {
            return void_element ? fmt::format("<{} {}>", name, attributes)
                                : fmt::format("<{0} {1}>Furniture</{0}>", name, attributes);
        };
        // The decoy's opening tag has no end tag of its own. Taken for an element, it would run on
        // into the paragraphs after it, which shows in the result. For a void element the opening
        // tag is already the whole, so both decoys are the same string.
        steps.push_back({name, furniture_page, element("class=\"top\""), element("class=top"),
                         element("data-x=\"a > b\" class=\"top\""), fmt::format("<{} class=\"old\">", name),
                         void_element ? fmt::format("<{} class=\"old\">", name)
                                      : fmt::format("<{0} class=\"old\">Decoy words.</{0}>", name)});
    }
    for (const auto& part : html::readable_parts()) {
        const std::string element(part.element);
        // A part that is known by its element alone still gets an attribute, class=post, because
        // the other spellings need one to leave unquoted or to put after a ">".
        const std::string attribute =
            part.attribute.empty() ? std::string("class") : std::string(part.attribute);
        const std::string word = part.attribute.empty() ? std::string("post") : std::string(part.word);
        const auto container = [&](std::string_view attributes) {
            return fmt::format("<{0} {1}><h1>Heading</h1><p>Body text.</p></{0}>", element, attributes);
        };
        // A document has one body, so when the body is the readable part it cannot be wrapped in
        // another, and the decoy stands between the head and it. A carrier such as a span there
        // makes the parser open the body early; the body tag that follows then only adds its
        // attributes. For other elements, "Intro." and "After." lie outside the part and show
        // whether it was picked.
        const std::string page = element == "body"
                                     ? "<html><head><title>Post</title></head>{decoy}{real}</html>"
                                     : "<html><head><title>Post</title></head><body><p>Intro.</p>{decoy}{real}"
                                       "<p>After.</p></body></html>";
        // An article without an attribute would be named "article class=post". In the third
        // spelling the attributes with a ">" come before the one that decides, so a reading that
        // ends the tag at the first ">" never gets to it.
        steps.push_back({element + " " + attribute + "=" + word, page,
                         container(fmt::format("{}=\"{}\"", attribute, word)),
                         container(fmt::format("{}={}", attribute, word)),
                         container(fmt::format("x-show=\"a > b\" :class=\"open > 0 ? 'a' : 'b'\" {}=\"{}\"", attribute,
                                               word)),
                         fmt::format("<{} {}=\"{}\">", element, attribute, word),
                         fmt::format("<{0} {1}=\"{2}\"><p>Decoy words.</p></{0}>", element, attribute, word)});
    }
    // The decoy is an image of the other kind: an empty alt where the real one has text, and the
    // reverse in the next step. Confusing the two therefore shows in both directions.
    steps.push_back({"image", "<html><body><h1>Heading</h1>{decoy}<p>Text.</p><p>{real}</p></body></html>",
                     R"(<img alt="Photo" data-src="/p.png">)", R"(<img alt=Photo data-src=/p.png>)",
                     R"(<img data-x="a > b" alt="Photo" data-src="/p.png">)", R"(<img alt="" src="/old.png">)",
                     R"(<img alt="" src="/old.png">)"});
    // The image stands inside a sentence, so the white space around it is compared as well. In the
    // unquoted spelling "alt=" is directly followed by the ">", which the parser reads as an empty
    // value.
    steps.push_back({"decorative image", "<html><body><h1>Heading</h1>{decoy}<p>Text {real}here.</p></body></html>",
                     R"(<img src="/logo.png" alt="">)", R"(<img src=/logo.png alt=>)",
                     R"(<img src="/logo.png" alt="" @load="n > 1">)", R"(<img alt="Old" data-src="/old.png">)",
                     R"(<img alt="Old" data-src="/old.png">)"});
    // A title holds text and no elements, so an opening decoy taken for a tag would swallow
    // everything up to the next title end tag, the real title included.
    steps.push_back({"title", "<html><head>{decoy}{real}</head><body><h1>Heading</h1><p>Text.</p></body></html>",
                     "<title lang=\"en\">Real title</title>", "<title lang=en>Real title</title>",
                     "<title data-x=\"a > b\" lang=\"en\">Real title</title>", "<title>",
                     "<title>Decoy title</title>"});
    return steps;
}

// A decoy in each place where a tag's text is no element: the page previews
// as it does without it.
TEST(PageReading, ATagsTextThatIsNoElementTakesNoPartInAnyStep) {
    struct Place {
        const char* name;
        const char* carrier; // "{open}", "{whole}" or "{unquoted}" where the decoy stands
    };
    // The title values are in single quotes because the decoys write their own attributes in
    // double quotes. The textarea and the script carry the opening tag alone: a whole decoy with
    // the same element name would bring an end tag that closes its carrier.
    const Place places[] = {
        {"a comment", "<!-- {open} -->"},
        {"a comment holding a whole element", "<!-- {whole} -->"},
        {"a quoted attribute value", "<span title='{open}'></span>"},
        {"a quoted attribute value holding a whole element", "<span title='{whole}'></span>"},
        {"a quoted attribute value after one holding a \">\"", "<span data-x=\"1 > 0\" title='{open}'></span>"},
        {"an unquoted attribute value", "<span data-x={unquoted}></span>"},
        {"a template's content", "<template>{whole}</template>"},
        {"a textarea's text", "<textarea>{open}</textarea>"},
        {"a script's text", "<script>var decoy = '{open}';</script>"},
    };
    for (const Step& step : steps()) {
        // The same page without a decoy is the measure, so no step needs its Markdown written out.
        const std::string without = filled(step.page, "", step.real);
        const auto expected = preview(without);
        // Two empty previews would compare equal and prove nothing. The heading shows that the
        // page was read at all.
        ASSERT_NE(expected.markdown.find("Heading"), std::string::npos) << step.name << ": " << expected.markdown;
        // An unquoted value ends at white space and at the ">" that ends its
        // tag: the decoy's own ">" is the carrier's.
        std::string unquoted = step.open.substr(0, step.open.size() - 1);
        // White space would end the value early, and a slash does not. The tag <nav class="old">
        // becomes <nav/class="old" and, in its carrier, <span data-x=<nav/class="old"></span>: one
        // span with one value.
        std::replace(unquoted.begin(), unquoted.end(), ' ', '/');
        for (const Place& place : places) {
            std::string decoy = place.carrier;
            // Each carrier holds one of the three placeholders, so one of these replacements acts
            // and the other two find nothing.
            if (const auto at = decoy.find("{open}"); at != std::string::npos) decoy.replace(at, 6, step.open);
            if (const auto at = decoy.find("{whole}"); at != std::string::npos) decoy.replace(at, 7, step.whole);
            if (const auto at = decoy.find("{unquoted}"); at != std::string::npos) decoy.replace(at, 10, unquoted);
            const auto with = preview(filled(step.page, decoy, step.real));
            // The title is compared besides the Markdown, so that a decoy title is caught in the
            // field itself.
            EXPECT_EQ(with.title, expected.title) << step.name << " in " << place.name;
            EXPECT_EQ(with.markdown, expected.markdown) << step.name << " in " << place.name;
        }
    }
}

// Uses the double-quoted spelling as the measure for the other two. The added data-x, x-show,
// :class and @load attributes must leave the result as it is.
TEST(PageReading, AnElementsAttributesAreReadAsTheParserReadsThem) {
    for (const Step& step : steps()) {
        const auto expected = preview(filled(step.page, "", step.real));
        // Both pairs deduce to the same type, a const char* and a std::string, which the braced
        // list needs to be iterated.
        for (const auto& [how, real] : {std::pair{"unquoted", step.real_unquoted}, std::pair{"with a \">\"", step.real_with_gt}}) {
            const auto spelled = preview(filled(step.page, "", real));
            EXPECT_EQ(spelled.title, expected.title) << step.name << " " << how;
            EXPECT_EQ(spelled.markdown, expected.markdown) << step.name << " " << how;
        }
    }
}

// Ordinary pages that a reading of the page's text got wrong, with what a
// browser draws of them.
TEST(PageReading, OrdinaryPagesPreviewAsDrawn) {
    struct Case {
        const char* name;
        const char* html;
        const char* markdown;
    };
    // The expected text also shows what is left out. With the minified role, the div with
    // role=main is the readable part, so "Top bar" and "Footer links" beside it are missing. Where
    // two tags are each in a comment of their own, "Two." between them stays. The dropped logo has
    // a space on each side, and one remains: "Before after."
    const Case cases[] = {
        {"a card template before the post",
         "<template id=\"card-tpl\"><article class=\"card\"><h3>Card title</h3><p>Card text placeholder.</p></article>"
         "</template><div class=\"page\"><h1>The real post</h1><p>Real text of the post.</p></div>",
         "# site.test\n\n# The real post\n\nReal text of the post."},
        {"a view template before the main",
         "<body><template><main><p>Loading view</p></main></template><main><p>The page.</p></main></body>",
         "# site.test\n\nThe page."},
        {"a header commented out",
         "<body><!-- <header class=\"old\"> --><main><p>Main text.</p></main><header>Top bar</header></body>",
         "# site.test\n\nMain text."},
        {"a wrapper commented out by its two tags",
         "<body><main><p>One.</p><!-- <aside class=\"note\"> --><p>Two.</p><!-- </aside> --><p>Three.</p></main>"
         "</body>",
         "# site.test\n\nOne.\n\nTwo.\n\nThree."},
        {"an old layout commented out inside the main",
         "<body><main><p>Start.</p><!-- <main>old layout</main> --><p>End.</p></main></body>",
         "# site.test\n\nStart.\n\nEnd."},
        {"a tag in a title attribute",
         "<body><p title=\"Use <header> for the top bar\">Paragraph.</p><header>Top</header></body>",
         "# site.test\n\nParagraph."},
        {"an Alpine.js article",
         "<body><article x-data=\"{ open: false }\" :class=\"open > 0 ? 'a' : 'b'\"><p>Article text.</p></article>"
         "</body>",
         "# site.test\n\nArticle text."},
        {"an image with a comparison in an attribute",
         "<body><p>Before <img src=\"/logo.png\" alt=\"\" @load=\"n > 1\"> after.</p></body>",
         "# site.test\n\nBefore after."},
        {"a comparison before the role",
         "<body><div class=\"bar\">Top bar</div><div x-show=\"a > b\" role=\"main\"><p>Main.</p></div>"
         "<div>Footer links</div></body>",
         "# site.test\n\nMain."},
        {"a minified role",
         "<body><div class=bar>Top bar</div><div role=main><p>Main.</p></div><div>Footer links</div></body>",
         "# site.test\n\nMain."},
    };
    // The whole text is compared, including the heading made from the address.
    for (const auto& c : cases) EXPECT_EQ(preview(c.html).markdown, c.markdown) << c.name;
}

// The readable part where a browser draws it: in a host's shadow root (with
// the host's children in its slots), or as a host itself (its shadow root in
// place of its children), whatever the root's mode or depth.
TEST(PageReading, ShadowRootsAroundAndOnTheReadablePartAreDrawn) {
    struct Case {
        const char* name;
        const char* html;
        const char* markdown;
    };
    // A child goes to the slot its slot attribute names, or to the unnamed slot if it has none. So
    // in the article that is a host, "Light two." comes before "Light one." because slot b stands
    // first, and the child for "nowhere" is not drawn. The x-card's root has no slot at all, so
    // the main among its children is passed over for the article. In the nested roots, "Deep
    // light." goes through the outer slot into the inner one.
    const Case cases[] = {
        {"a main in a layout's root",
         "<body><app-shell><template shadowrootmode=\"open\"><header><slot name=\"top\"></slot></header><main><slot>"
         "</slot></main></template><a slot=\"top\" href=\"/\">Home</a><h1>Release 2.4</h1><p>Faster builds.</p>"
         "</app-shell><footer>Site footer</footer></body>",
         "# Release 2.4\n\nFaster builds."},
        {"a closed root",
         "<body><app-shell><template shadowrootmode=\"closed\"><nav>Menu</nav><article><slot></slot></article>"
         "</template><p>Story.</p></app-shell><p>Outside.</p></body>",
         "Story."},
        {"an article that is a host",
         "<body><p>Intro.</p><article><template shadowrootmode=\"open\"><h2>Shadow heading</h2><slot name=\"b\">"
         "</slot><slot></slot></template><p>Light one.</p><p slot=\"b\">Light two.</p><p slot=\"nowhere\">"
         "Unassigned.</p></article></body>",
         "## Shadow heading\n\nLight two.\n\nLight one."},
        {"a role main that is a host",
         "<body><div role=\"main\"><template shadowrootmode=\"open\"><p>Before <slot></slot> after.</p></template>"
         "<b>light</b></div></body>",
         "Before **light** after."},
        {"a main in a nested root",
         "<body><outer-shell><template shadowrootmode=\"open\"><inner-frame><template shadowrootmode=\"open\"><main>"
         "<p>Inner.</p><slot></slot></main></template><slot></slot></inner-frame></template><p>Deep light.</p>"
         "</outer-shell></body>",
         "Inner.\n\nDeep light."},
        {"an unassigned container is not drawn",
         "<body><x-card><template shadowrootmode=\"open\"><p>Card.</p></template><main>Unassigned main</main>"
         "</x-card><article>Real article.</article></body>",
         "Real article."},
        {"a host in the readable part draws its root",
         "<body><main><todo-list><template shadowrootmode=\"open\"><ul><li><slot></slot></li></ul></template>Milk"
         "</todo-list></main></body>",
         "- Milk"},
    };
    for (const auto& c : cases) {
        const std::string markdown = preview(c.html).markdown;
        // Cuts off the heading made from the address, up to the first blank line; later blank
        // lines stay, as in "Inner.\n\nDeep light."
        EXPECT_EQ(markdown.substr(markdown.find("\n\n") + 2), c.markdown) << c.name;
    }
}

// Covers the fallback inside video and audio, both forms of the hidden attribute, and dialogs, of
// which only the one with the open attribute is written.
TEST(PageReading, TextNoBrowserDrawsIsNotWritten) {
    const std::string markdown =
        preview("<body><main><p>Watch:</p><video src=\"a.mp4\"><p>Your browser does not support the video tag.</p>"
                "</video><audio src=\"a.ogg\">Your browser does not support audio.</audio><div hidden><p>Hidden.</p>"
                "</div><p hidden=\"until-found\">Later.</p><dialog><p>Are you sure?</p></dialog><dialog open><p>Open "
                "dialog.</p></dialog><p>End <span hidden>hidden words</span>here.</p><pre>code<span hidden> hidden"
                "</span></pre></main></body>")
            .markdown;
    // Hidden text leaves no trace in the spacing either: "End " and "here." join with a single
    // space, and the code block ends right after "code".
    EXPECT_EQ(markdown, "# site.test\n\nWatch:\n\nOpen dialog.\n\nEnd here.\n\n```\ncode\n```");
}

} // namespace
} // namespace tovalo::commands::web_page::markdown::reading
