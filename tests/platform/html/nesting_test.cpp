// The nesting bound: exact rewrites of small pages, and on pages built to
// make the HTML parser nest without end, the depth the parser reaches after
// the rewrite.
#include "platform/html/nesting.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::platform::html::nesting {
namespace {

std::string times(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.append(unit);
    return out;
}

TEST(HtmlNesting, RewritesOnlyWhatPassesTheBoundOrConfusesTheTokenizer) {
    struct Case {
        std::string name;
        std::string html;
        std::size_t max_depth;
        std::string expected; // empty: unchanged
        bool flattened;
    };
    const std::vector<Case> cases{
        {"within the bound", "<div><p>a<p>b</div><ul><li>1<li>2</ul>", 2, "", false},
        {"past the bound", "<div><div><div>x</div></div></div>y", 2, "<div><div>x</div></div>y", true},
        {"implied closes keep the depth",
         times("<p>a", 50) + times("<li>b", 50) + "<dl>" + times("<dt>c<dd>d", 50) + "</dl>", 3, "", false},
        {"cells close cells", "<table>" + times("<tr><td>a<td>b", 50) + "</table>", 4, "", false},
        {"unclosed paragraphs in blocks", times("<div><p>a</div>", 50), 2, "", false},
        {"closing a paragraph closes its emphasis", "<p><b>bold</p>after", 3, "<p><b>bold</b></p>after", false},
        {"quoted > in attributes", "<div title='>'><div title=\"a>b\">x</div></div>", 1, "<div title='>'>x</div>", true},
        {"script text", "<script>if (a<b) x('</div>')</script><p>t", 8, "<script>if (a b) x(' /div>')</script><p>t", false},
        {"double-escaped script", "<script><!--<script></script><div>--></script>x", 8,
         "<script> !-- script></script><div>--></script>x", false},
        {"title text", "<title>a<b</title>", 8, "<title>a&lt;b</title>", false},
        {"plaintext", "<p>x<plaintext>a<b>c", 8, "<p>xa&lt;b>c", false},
        {"CDATA", "<svg><![CDATA[<b>]]></svg>", 8, "<svg><!-CDATA[<b>]]></svg>", false},
        {"comments", "<!--a<div>--><!--->b<!--c--!><div>d", 8, "", false},
        {"end tags of left-out elements are left out", "<b><i><u>x</u>y</i>z</b>", 2, "<b><i>xy</i>z</b>", true},
    };
    for (const auto& c : cases) {
        const auto bounded = bound_html_nesting(c.html, c.max_depth);
        EXPECT_EQ(bounded.html, c.expected.empty() ? c.html : c.expected) << c.name;
        EXPECT_EQ(bounded.flattened, c.flattened) << c.name;
    }
}

// The deepest element of the tree gumbo builds, walked without recursion.
std::size_t parsed_depth(const std::string& html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    std::size_t deepest = 0;
    std::vector<std::pair<const GumboNode*, std::size_t>> open{{output->root, 1}};
    while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboVector& children = node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) open.emplace_back(static_cast<const GumboNode*>(children.data[i]), depth + 1);
    }
    gumbo_destroy_output(&options, output);
    return deepest;
}

// Each page repeats a unit that makes the parser nest one or more levels
// deeper while a careless count of tags sees nothing grow: end tags the
// parser ignores, elements it keeps open or opens again, text it reads as
// markup or markup it reads as text.
TEST(HtmlNesting, TheParserStaysNearTheBoundOnPagesMadeToNestWithoutEnd) {
    constexpr std::size_t kBound = 64;
    constexpr std::size_t kUnits = 2'000;
    struct Case {
        std::string name;
        std::function<std::string(std::size_t)> unit;
    };
    const std::vector<Case> cases{
        {"nested divs", [](std::size_t) { return "<div>"; }},
        {"nested tables", [](std::size_t) { return "<table><tr><td>"; }},
        {"nested emphasis", [](std::size_t) { return "<b>"; }},
        {"a form leaves what it holds open", [](std::size_t) { return "<form><div></form>"; }},
        {"a block breaks out of svg", [](std::size_t) { return "<svg><div/></svg>"; }},
        {"an end tag inside double-escaped script", [](std::size_t) { return "<div><script><!--<script></script></div>--></script>"; }},
        {"an end tag inside CDATA", [](std::size_t) { return "<div><svg><![CDATA[</div>]]></svg>"; }},
        {"an end tag inside an attribute", [](std::size_t) { return "<div title='</div>'>"; }},
        {"an unknown element is no scope", [](std::size_t) { return "<dialog><div></dialog>"; }},
        {"emphasis reopened in each paragraph",
         [](std::size_t i) { return "<p><b id=" + std::to_string(i) + "></p>"; }},
        {"emphasis around a block", [](std::size_t i) { return "<b id=" + std::to_string(i) + "><div></b>"; }},
        {"anchors around blocks", [](std::size_t i) { return "<a href=" + std::to_string(i) + "><div><a>"; }},
        {"cells in foreign content", [](std::size_t) { return "<table><tr><td><svg><td>"; }},
        {"list items in sections", [](std::size_t) { return "<ul><li>a<section><li>b"; }},
        {"unclosed paragraphs in divs", [](std::size_t) { return "<div><p>"; }},
    };
    for (const auto& c : cases) {
        std::string page;
        for (std::size_t i = 0; i < kUnits; ++i) page += c.unit(i);
        const auto bounded = bound_html_nesting(page, kBound);
        const std::size_t depth = parsed_depth(bounded.html);
        EXPECT_LE(depth, 2 * kBound + 8) << c.name << " (unbounded: " << parsed_depth(page) << ")";
    }
}

} // namespace
} // namespace tovalo::platform::html::nesting
