// The nesting bound: exact rewrites of small pages, and on pages built to
// make the HTML parser nest without end (and on random tag soup), the depth
// the parser reaches after the rewrite, which never passes the bound.
#include "platform/html/nesting.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include "platform/html/tag_soup.hpp"
#include "support/cpu_time.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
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
        // The closing of elements the parser implies (here a cell's row and
        // section) writes their names after the model has learnt more names.
        {"implied elements closed after new names", "<template><b><table><td><i><u><s><em></template>", 512,
         "<template><b><table><td><i><u><s><em></em></s></u></i></td></tr></tbody></table></b></template>", false},
        {"</> is left out", "<math></><mrow></mrow></>x", 8, "<math><mrow></mrow>x", false},
        {"noscript content is left out", "<head><noscript><img height=1 src=t.gif></noscript></head><p>a", 8,
         "<head><noscript></noscript></head><p>a", false},
    };
    for (const auto& c : cases) {
        const auto bounded = bound_html_nesting(c.html, c.max_depth);
        EXPECT_EQ(bounded.html, c.expected.empty() ? c.html : c.expected) << c.name;
        EXPECT_EQ(bounded.flattened, c.flattened) << c.name;
    }
}

GumboOutput* parse(const std::string& html, const FragmentContext* context = nullptr) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    if (context) {
        options.fragment_context = gumbo_tag_enum(context->name.c_str());
        options.fragment_namespace = context->ns == FragmentContext::Namespace::Svg      ? GUMBO_NAMESPACE_SVG
                                     : context->ns == FragmentContext::Namespace::MathMl ? GUMBO_NAMESPACE_MATHML
                                                                                         : GUMBO_NAMESPACE_HTML;
    }
    return gumbo_parse_with_options(&options, html.data(), html.size());
}

// The levels of elements below the body (or head) of the tree gumbo builds,
// or below the context of a fragment, walked without recursion.
std::size_t parsed_depth(const std::string& html, const FragmentContext* context = nullptr) {
    GumboOutput* output = parse(html, context);
    std::size_t deepest = 0;
    std::vector<std::pair<const GumboNode*, std::size_t>> open{{output->root, 0}};
    while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboVector& children = node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(children.data[i]);
            if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) open.emplace_back(child, depth + 1);
        }
    }
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    // A document's root holds its head and body.
    return context || deepest == 0 ? deepest : deepest - 1;
}

// Each page repeats a unit that makes the parser nest one or more levels
// deeper while a careless count of tags sees nothing grow: end tags the
// parser ignores, elements it keeps open or opens again, text it reads as
// markup or markup it reads as text.
TEST(HtmlNesting, TheParserStaysWithinTheBoundOnPagesMadeToNestWithoutEnd) {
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
        // Table parts outside a table, which the parser ignores.
        {"rows in divs", [](std::size_t) { return "<div><tr>"; }},
        {"rows in figures", [](std::size_t) { return "<figure><tr>"; }},
        {"lists after rows", [](std::size_t) { return "<tr><ol>"; }},
        {"cells in objects", [](std::size_t) { return "<object><td>"; }},
        {"applets after heads", [](std::size_t) { return "<thead><applet>"; }},
        {"header cells in mi", [](std::size_t) { return "<mi><th>"; }},
        // Names void in HTML nest in SVG and MathML.
        {"inputs in svg", [](std::size_t i) { return i == 0 ? "<svg><input>" : "<input>"; }},
        {"images in svg", [](std::size_t i) { return i == 0 ? "<svg><image>" : "<image>"; }},
        {"keygens in math", [](std::size_t i) { return i == 0 ? "<math><keygen>" : "<keygen>"; }},
        {"frames in svg", [](std::size_t i) { return i == 0 ? "<svg><frame>" : "<frame>"; }},
        {"columns in svg", [](std::size_t i) { return i == 0 ? "<svg><col>" : "<col>"; }},
        {"html in svg", [](std::size_t i) { return i == 0 ? "<svg><html>" : "<html>"; }},
        {"options in math", [](std::size_t i) { return i == 0 ? "<math><option>" : "<option>"; }},
        {"buttons in svg", [](std::size_t i) { return i == 0 ? "<svg><button>" : "<button>"; }},
        // A frameset in place of a body takes only framesets.
        {"framesets after paragraphs", [](std::size_t) { return "<p><frameset>"; }},
        {"templates of cells", [](std::size_t) { return "<template><td><div>"; }},
        {"selects in tables", [](std::size_t) { return "<table><select></table><nobr><span>"; }},
        {"emphasis moved out of blocks", [](std::size_t) { return "<u><address><search>y</u><svg></foo>"; }},
        {"objects closed through applets", [](std::size_t) { return "<object><applet><h1></object><span><mi><rb></h2>"; }},
        {"formatting kept apart by a marquee", [](std::size_t) { return "<template><font><marquee></font></template>"; }},
        // The tokenizer drops "</>", which the parser keeps in the original
        // text of the next start tag: a foreign end tag still matches it.
        {"</> in math",
         [](std::size_t i) { return i == 0 ? "<html><body><math></><mrow></mrow>" : "</><mrow></mrow>"; }},
        {"</> in svg", [](std::size_t i) { return i == 0 ? "<body><svg></><g></g>" : "</><g></g>"; }},
    };
    for (const auto& c : cases) {
        std::string page;
        for (std::size_t i = 0; i < kUnits; ++i) page += c.unit(i);
        const auto bounded = bound_html_nesting(page, kBound);
        const std::size_t depth = parsed_depth(bounded.html);
        EXPECT_LE(depth, kBound) << c.name << " (unbounded: " << parsed_depth(page) << ")";
    }
}

// Random soup of the tags that decide depth, with attributes that change
// their reading and a doctype now and then: the parser's tree of the result
// never passes the bound, nor in a fragment parsed into each kind of
// context. (A generator of this kind found each rule the model follows.)
TEST(HtmlNesting, TheParserNeverPassesTheBoundOnRandomTagSoup) {
    const auto soup = [](std::mt19937& random, std::size_t tags) { return testing::tag_soup(random, tags); };
    struct Round {
        std::size_t pages;
        std::size_t tags;
        std::size_t bound;
    };
    for (const Round round : {Round{3000, 60, 6}, Round{300, 300, 16}}) {
        std::mt19937 random(static_cast<unsigned>(round.tags));
        for (std::size_t i = 0; i < round.pages; ++i) {
            const std::string page = soup(random, round.tags);
            EXPECT_LE(parsed_depth(bound_html_nesting(page, round.bound).html), round.bound) << page;
        }
    }
    using ContextNamespace = FragmentContext::Namespace;
    // Not the parts of a table below it (sections, rows, cells): the model
    // reads what their fragments nest only in part, and the document's own
    // bounds decide there.
    const std::vector<FragmentContext> contexts{
        {ContextNamespace::Html, "div"}, {ContextNamespace::Html, "head"},  {ContextNamespace::Html, "p"},
        {ContextNamespace::Html, "ul"},  {ContextNamespace::Html, "table"}, {ContextNamespace::Svg, "svg"},
        {ContextNamespace::Svg, "foreignObject"}, {ContextNamespace::MathMl, "math"}, {ContextNamespace::MathMl, "mi"}};
    std::mt19937 random(7);
    for (std::size_t i = 0; i < 4000; ++i) {
        const std::string page = soup(random, 60);
        const FragmentContext& context = contexts[i % contexts.size()];
        EXPECT_LE(parsed_depth(bound_html_nesting(page, 6, context).html, &context), 6U) << context.name << ": " << page;
    }
}

// Read as the children of a table's section or row (or of the table), a
// cell opens in the row the parser implies and a table in it opens another:
// the model counts both (it counted neither, and 8,000 of the first unit
// nested 8,719 levels in a tbody).
TEST(HtmlNesting, FragmentsReadAsTablePartsStayWithinTheBound) {
    for (const char* name : {"tbody", "thead", "tfoot", "tr", "table"}) {
        const FragmentContext context{FragmentContext::Namespace::Html, name};
        for (const std::size_t units : {500, 2'000}) {
            for (const char* unit : {"<td><table>", "<tr><td><table><tbody>", "<th><table><caption><table>"}) {
                const std::string page = times(unit, units);
                EXPECT_LE(parsed_depth(bound_html_nesting(page, 24, context).html, &context), 24U)
                    << name << ": " << unit;
            }
        }
    }
}

// Each unit the parser nests without end, repeated 10,000 and 40,000 times:
// bounded at 512 levels, four times the page costs about four times as much
// to bound and parse. Unbounded, 100,000 of the first took 41.7 s; every
// 512 levels more cost the parser its stack again for each tag.
TEST(HtmlNesting, BoundingAndParsingCostLinearTime) {
    using testing::thread_cpu_time;
    const auto page_of = [](std::string_view prefix, std::string_view unit, std::size_t count) {
        std::string page(prefix);
        for (std::size_t i = 0; i < count; ++i) page.append(unit);
        return page;
    };
    const auto least_cost = [](const std::string& page) {
        auto least = std::chrono::nanoseconds::max();
        for (int run = 0; run < 2; ++run) {
            const auto start = thread_cpu_time();
            const auto bounded = bound_html_nesting(page);
            gumbo_destroy_output(&kGumboDefaultOptions, parse(bounded.html));
            least = std::min(least, thread_cpu_time() - start);
        }
        return least;
    };
    const std::pair<std::string_view, std::string_view> pages[] = {
        {"<body>", "<div><tr>"}, {"<body><svg>", "<input>"}, {"", "<p><frameset>"}, {"", "<mi><th>"}};
    for (const auto& [prefix, unit] : pages) {
        const auto quarter = least_cost(page_of(prefix, unit, 10'000));
        const auto whole = least_cost(page_of(prefix, unit, 40'000));
        EXPECT_LT(whole, 8 * quarter + std::chrono::milliseconds(20))
            << unit << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(quarter).count() << " ms, then "
            << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms";
    }
}

} // namespace
} // namespace tovalo::platform::html::nesting
