// The selector forms the document checks use, matched with the HTML rules.
#include "platform/html/selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::platform::html {
namespace {

// The page puts the same tag name at different depths, so a child combinator and a descendant one
// give different answers: one h1 sits in main's section, the other directly under body. SRCSET,
// Content-Type and VIEWPORT are in mixed case to exercise the letter-case rules.
constexpr std::string_view kPage =
    "<!doctype html><html><head id=h><meta id=m1 charset=utf-8>"
    "<meta id=m2 http-equiv=Content-Type content=x><meta id=m3 name=VIEWPORT content=v>"
    "<style id=tvo-document-base></style></head><body id=b><main id=main><section id=s><h1 id=h1>T</h1></section>"
    "<svg id=svg><g id=g><image id=img href=x /><use id=use xlink:href=#g /></g></svg>"
    "<img id=pic SRCSET=a><a id=link href=y>l</a></main><h1 id=outside>o</h1></body></html>";

std::vector<std::string> ids_of(const Document& document, std::string_view selector) {
    std::vector<std::string> ids;
    for (const Node* element : MUST(SelectorList::parse(selector)).select_all(document.root())) {
        // An element without an id is listed by its tag name, so an unexpected match still shows
        // up in the comparison.
        const std::string* id = element->attribute("id");
        ids.push_back(id ? *id : element->name);
    }
    return ids;
}

TEST(HtmlSelectors, MatchTheSupportedFormsInDocumentOrder) {
    const auto document = parse_document(kPage);
    ASSERT_TRUE(document.has_value());
    struct Case {
        std::string selector;
        std::vector<std::string> ids;
    };
    // Attribute values compare exactly unless the selector ends in i: 'content-type' misses m2's
    // Content-Type, and the same selector with i finds it. "svg > use" is empty because the use
    // element's parent is the g.
    const std::vector<Case> cases{
        {"meta", {"m1", "m2", "m3"}},
        {"META[CHARSET]", {"m1"}},
        {"meta[http-equiv='content-type']", {}},
        {"meta[http-equiv='content-type' i]", {"m2"}},
        {"head > meta[name=\"viewport\" i]", {"m3"}},
        {"body > h1", {"outside"}},
        {"main h1", {"h1"}},
        {"html main section h1", {"h1"}},
        {"svg image, svg use", {"img", "use"}},
        {"[srcset]", {"pic"}},
        {"[src], [poster], svg image", {"img"}},
        {"style#tvo-document-base, #main > #s", {"tvo-document-base", "s"}},
        {"head > *", {"m1", "m2", "m3", "tvo-document-base"}},
        {"svg > use", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(ids_of(*document, c.selector), c.ids);
    }
}

TEST(HtmlSelectors, ForeignElementsMatchTheirNamesExactly) {
    const auto document = parse_document("<!doctype html><svg><linearGradient id=lg /><clipPath id=cp /></svg>");
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(ids_of(*document, "linearGradient"), std::vector<std::string>{"lg"});
    // Unlike META, which finds the HTML meta elements above, a name in the wrong case finds no SVG
    // element.
    EXPECT_TRUE(ids_of(*document, "lineargradient").empty());
}

TEST(HtmlSelectors, RefuseSyntaxOutsideTheSupportedForms) {
    // Most of these are cut short or lack a name; a:hover and a + b are valid CSS that the parser
    // still refuses.
    for (const std::string_view selector : {"", "a,", "a >", "[x", "[x='y]", "a:hover", "#", "a + b", "[='x']"}) {
        SCOPED_TRACE(selector);
        EXPECT_FALSE(SelectorList::parse(selector).has_value());
    }
}

} // namespace
} // namespace tovalo::platform::html
