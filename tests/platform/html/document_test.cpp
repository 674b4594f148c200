// The parser layer: gumbo's private error record read through our one
// declaration of its layout, the tree it gives, and a serialisation that
// parses back to itself.
#include "platform/html/document.hpp"

#include "platform/html/parse_arena.hpp"
#include "platform/html/selector.hpp"
#include "platform/html/serialise.hpp"
#include "platform/html/tag_soup.hpp"
#include "platform/text/ascii.hpp"
#include "support/cpu_time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <assert.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tovalo::platform::html {
namespace {

Document parsed(std::string_view html, std::size_t max_errors = 1) {
    auto document = parse_document(html, max_errors);
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error());
    return std::move(*document);
}

// Guards the declared layout of gumbo's error record: a wrong layout reads
// another type or a nonsense position.
TEST(HtmlParseErrors, KnownFaultsReadBackWithTheirTypeAndPosition) {
    struct Case {
        std::string name;
        std::string html;
        ParseErrorType type;
        std::size_t line;
        std::size_t column;
        std::string description;
    };
    const std::vector<Case> cases{
        {"stray end tag", "<!doctype html>\n<html><body>\n<p>a</span></p></body></html>",
         ParseErrorType::TreeConstruction, 3, 5, "unexpected end tag </span> at line 3, column 5"},
        {"duplicate attribute", "<!doctype html>\n<p class=a class=b>x</p>", ParseErrorType::DuplicateAttribute, 2, 12,
         "duplicate attribute \"class\" at line 2, column 12"},
        {"missing doctype", "<p>x</p>", ParseErrorType::TreeConstruction, 1, 1,
         "unexpected start tag <p> at line 1, column 1"},
        {"unknown element's stray end tag", "<!doctype html><p>a</my-widget>", ParseErrorType::TreeConstruction, 1,
         20, "unexpected end tag </my-widget> at line 1, column 20"},
        {"self-closing div", "<!doctype html><div/>x</div>", ParseErrorType::SelfClosingNonVoid, 1, 16,
         "a self-closing \"/>\" on <div>, which is not a void element at line 1, column 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Document document = parsed(c.html);
        ASSERT_EQ(document.errors().size(), 1U);
        const ParseError& error = document.errors().front();
        EXPECT_EQ(error.type, c.type);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.column, c.column);
        EXPECT_EQ(error.description, c.description);
    }
}

TEST(HtmlParseErrors, ACleanDocumentHasNoneAndLaterOnesAreKeptOnlyWhenAsked) {
    EXPECT_TRUE(parsed("<!doctype html><html lang=en><head><title>t</title></head><body><p>a</p></body></html>")
                    .errors()
                    .empty());
    const std::string_view faulty = "<!doctype html><p a=1 a=2></span>";
    const Document many = parsed(faulty, 8);
    ASSERT_EQ(many.errors().size(), 2U);
    EXPECT_EQ(many.errors()[0].type, ParseErrorType::DuplicateAttribute);
    EXPECT_EQ(many.errors()[1].description, "unexpected end tag </span> at line 1, column 27");
    EXPECT_EQ(parsed(faulty, 1).errors().size(), 1U);
}

// The tree of today's dialog and search, which close an open paragraph and
// end at their own end tags: each element is named as written, and the same
// letters outside tags (an attribute value, a comment, the text of a text
// area or a script) stay as written too, as do SVG elements of those names.
TEST(HtmlDocument, ReadsDialogAndSearchAsTodaysRulesDo) {
    struct Case {
        std::string html;
        std::string body;  // the body's serialisation
    };
    const std::vector<Case> cases{
        {"<p>a<dialog open>b<form method=dialog></form></dialog>c",
         "<p>a</p><dialog open=\"\">b<form method=\"dialog\"></form></dialog>c"},
        {"<p>a<SEARCH>b<div>c</div></Search>d", "<p>a</p><search>b<div>c</div></search>d"},
        {"<p>a<search>b</search><span><div>c</div></span>", "<p>a</p><search>b</search><span><div>c</div></span>"},
        {"<p>a<search >b</search\n>c", "<p>a</p><search>b</search>c"},
        {"<p>a<dialog/>b</dialog >c", "<p>a</p><dialog>b</dialog>c"},
        {"<p title=\"<dialog>\">a<!--<search>--><textarea></dialog></textarea><script>'</search>'</script>",
         "<p title=\"&lt;dialog&gt;\">a<!--<search>--><textarea>&lt;/dialog&gt;</textarea>"
         "<script>'</search>'</script></p>"},
        {"<p>a<svg><search></search><dialog/></svg>b", "<p>a<svg><search></search><dialog></dialog></svg>b</p>"},
        // A page with tags of other blocks.
        {"<header></header><footer></footer><figure></figure><hgroup></hgroup>"
         "<p>a<search>b</search><dialog>c</dialog>d",
         "<header></header><footer></footer><figure></figure><hgroup></hgroup><p>a</p><search>b</search>"
         "<dialog>c</dialog>d"},
        {"<header></header><footer></footer><figure></figure><hgroup></hgroup><svg><dialog></dialog>x</svg>",
         "<header></header><footer></footer><figure></figure><hgroup></hgroup><svg><dialog></dialog>x</svg>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(serialise(parsed(c.html, 0).root()), "<html><head></head><body>" + c.body + "</body></html>");
    }
}

TEST(HtmlDocument, SerialisesAsTheFragmentSerialisationAndParsesBackToItself) {
    struct Case {
        std::string html;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"<!doctype html><title>a &amp; b</title><p class=\"x\" title='say \"hi\"'>1 &lt; 2 &gt; 0&nbsp;!",
         "<!DOCTYPE html><html><head><title>a &amp; b</title></head><body><p class=\"x\" title=\"say "
         "&quot;hi&quot;\">1 &lt; 2 &gt; 0&nbsp;!</p></body></html>"},
        {"<!DOCTYPE html><style>a > b { content: \"&\" }</style><script>if (a < b && c) {}</script>",
         "<!DOCTYPE html><html><head><style>a > b { content: \"&\" }</style><script>if (a < b && c) "
         "{}</script></head><body></body></html>"},
        {"<!doctype html><body><svg viewbox=\"0 0 1 1\"><lineargradient id=\"g\"/><use xlink:href=\"#g\"/>"
         "<foreignobject><br></foreignobject></svg><img src=x><br/>",
         "<!DOCTYPE html><html><head></head><body><svg viewBox=\"0 0 1 1\"><linearGradient "
         "id=\"g\"></linearGradient><use xlink:href=\"#g\"></use><foreignObject><br></foreignObject></svg><img "
         "src=\"x\"><br></body></html>"},
        {"<!doctype html><!-- note --><pre>\n\nindented</pre><textarea>\nkept</textarea>",
         "<!DOCTYPE html><!-- note --><html><head></head><body><pre>\n\nindented</pre><textarea>kept</textarea>"
         "</body></html>"},
        {"<!doctype html><template><td>cell</td></template><my-widget Data-X=1>w</my-widget>",
         "<!DOCTYPE html><html><head><template><td>cell</td></template></head><body><my-widget "
         "data-x=\"1\">w</my-widget></body></html>"},
        // An ignored "</>" before a tag the parser names from its text.
        {"<!doctype html><math></><mrow>x</mrow></math><p></><my-widget>w",
         "<!DOCTYPE html><html><head></head><body><math><mrow>x</mrow></math><p><my-widget>w</my-widget></p>"
         "</body></html>"},
        // The parser reads everything after a plaintext start tag as its
        // text: the end tags after it are left to the end of the text.
        {"<!doctype html><div><plaintext>a</div> &amp; <b>",
         "<!DOCTYPE html><html><head></head><body><div><plaintext>a</div> &amp; <b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        const std::string once = serialise(parsed(c.html, 0).root());
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(serialise(parsed(once, 0).root()), once);
    }
}

// A tag's name ends where the tokenizer ends it: at tab, line feed, form
// feed, carriage return or space, not at every C isspace byte. A U+000B in
// the name is part of it, so the element is neither the void col nor the
// raw-text xmp, and its children and their text stay as the parser read them.
TEST(HtmlDocument, ATagNameEndsOnlyAtTheTokenizersWhiteSpace) {
    struct Case {
        std::string html;
        std::string body;
    };
    const std::vector<Case> cases{
        {"<!doctype html><col\vx>kept", "<col\vx>kept</col\vx>"},
        {"<!doctype html><COL\vX><b>kept</b>", "<col\vx><b>kept</b></col\vx>"},
        {"<!doctype html><xmp\vx>&lt;/xmp&gt;&lt;iframe srcdoc=x&gt;",
         "<xmp\vx>&lt;/xmp&gt;&lt;iframe srcdoc=x&gt;</xmp\vx>"},
        {"<!doctype html><p\vx>a", "<p\vx>a</p\vx>"},
        {"<!doctype html><my-el\tdata-a=1>a", "<my-el data-a=\"1\">a</my-el>"},
        {"<!doctype html><my-el\fdata-a=1>a", "<my-el data-a=\"1\">a</my-el>"},
        {"<!doctype html><my-el\r\ndata-a=1>a", "<my-el data-a=\"1\">a</my-el>"},
        {"<!doctype html><my-el/>a", "<my-el>a</my-el>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        const std::string once = serialise(parsed(c.html, 0).root());
        EXPECT_EQ(once, "<!DOCTYPE html><html><head></head><body>" + c.body + "</body></html>");
        EXPECT_EQ(serialise(parsed(once, 0).root()), once);
    }
}

TEST(HtmlDocument, RefusesNestingPastTheBoundInsteadOfParsingIt) {
    std::string deep = "<!doctype html><body>";
    for (std::size_t i = 0; i < kMaxDocumentNesting + 10; ++i) deep += "<div>";
    const auto refused = parse_document(deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "elements nest deeper than 512 levels");

    std::string shallow = "<!doctype html><body>";
    for (std::size_t i = 0; i < 200; ++i) shallow += "<div>";
    EXPECT_TRUE(parse_document(shallow).has_value());
}

std::string repeated(std::string_view prefix, std::string_view unit, std::size_t count) {
    std::string out(prefix);
    for (std::size_t i = 0; i < count; ++i) out.append(unit);
    return out;
}

// The bound holds on the tree the parser builds, exactly: 512 levels pass
// and 513 do not, however the page gets there, also through rules that a
// count of tags misses (table parts outside a table, which the parser
// ignores, void names that nest in SVG, a frameset in place of the body,
// which takes only framesets). A page whose levels the guard before the
// parse counts twice over still passes when the parser's tree is within.
TEST(HtmlDocument, TheNestingBoundIsExactOnTheParsedTree) {
    struct Case {
        const char* name;
        std::string prefix;
        std::string unit;
        // Units whose tree is 512 levels deep.
        std::size_t within;
    };
    const Case cases[] = {
        {"divs", "<!doctype html><body>", "<div>", kMaxDocumentNesting},
        {"rows in divs", "<!doctype html><body>", "<div><tr>", kMaxDocumentNesting},
        {"cells in objects", "<body>", "<object><td>", kMaxDocumentNesting},
        // The svg element is the first level.
        {"inputs in svg", "<body><svg>", "<input>", kMaxDocumentNesting - 1},
        // The first frameset takes the place of the body.
        {"framesets after paragraphs", "", "<p><frameset>", kMaxDocumentNesting + 1},
        {"list items in sections", "<body>", "<ul><li>a<section>", kMaxDocumentNesting / 3},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(parse_document(repeated(c.prefix, c.unit, c.within)).has_value()) << c.name;
        const auto refused = parse_document(repeated(c.prefix, c.unit, c.within + 1));
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error(), "elements nest deeper than 512 levels") << c.name;
    }
}

// Every walk over a document keeps its own stack: a tree at the bound is
// parsed, queried, serialised and read on a thread with a stack of 256 KiB.
TEST(HtmlDocument, ATreeAtTheBoundNeedsNoDeepStack) {
    auto work = [] {
        const std::string html = repeated("<!doctype html><body>", "<div class=a><span>", kMaxDocumentNesting / 2) + "x";
        auto document = parse_document(html);
        ASSERT_TRUE(document.has_value()) << document.error();
        const auto found = MUST(SelectorList::parse("body div span div[class=a] > span")).select_all(document->root());
        EXPECT_EQ(found.size(), kMaxDocumentNesting / 2 - 1);
        EXPECT_EQ(text_content(document->root()), "x");
        const std::string serialized = serialise(document->root());
        auto again = parse_document(serialized);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(serialise(again->root()), serialized);
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            (*static_cast<decltype(work)*>(argument))();
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
}

// Misnested formatting elements make the parser reopen them around every
// paragraph: thousands of bytes of tree per byte of text. The parse stops at
// its budget instead of taking the memory.
TEST(HtmlDocument, RefusesAParseOverItsMemoryBudget) {
    std::string misnested = "<!doctype html><body><p>";
    for (const char* tag : {"b", "i", "u", "s", "em", "strong", "small", "big", "tt", "font", "code", "nobr"}) {
        for (int copy = 0; copy < 3; ++copy) misnested += fmt::format("<{} class=c{}>", tag, copy);
    }
    while (misnested.size() < 400'000) misnested += "<p>x";
    const auto refused = parse_document(misnested);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("parsing it needs more than ")) << refused.error();
}

using namespace std::chrono_literals;

std::string_view kTooDeep = "elements nest deeper than 512 levels";

bool names_a_bound(const std::string& refusal) {
    return refusal == kTooDeep || refusal.starts_with("parsing it needs more than ");
}

// The levels below the body (or head) of a parsed document.
std::size_t levels_of_document(const Document& document) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Node*, std::size_t>> open{{&document.root(), 0}};
    while (!open.empty()) {
        const auto [node, levels] = open.back();
        open.pop_back();
        deepest = std::max(deepest, levels);
        for (const Node* child : node->children) {
            if (child->is_element()) open.emplace_back(child, levels + 1);
        }
    }
    // The html element and the body.
    return deepest > 2 ? deepest - 2 : 0;
}

struct Outcome {
    std::expected<Document, std::string> document;
    std::chrono::nanoseconds cost;
};

Outcome parse_timed(const std::string& html) {
    const auto started = testing::thread_cpu_time();
    auto document = parse_document(html);
    return {std::move(document), testing::thread_cpu_time() - started};
}

// What parse_document may cost: the parse's own budget, and as much again
// for the nesting pass before it and the copy of the tree after it, both
// linear (and slow in the sanitized build).
std::chrono::nanoseconds cost_bound(std::size_t bytes) { return 2 * parse_cpu_budget(bytes); }

std::string ms(std::chrono::nanoseconds cost) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cost).count()) + " ms";
}

// parse_document parses the page as written, not the nesting pass's rewrite,
// and refuses unparsed only what that pass's model counts too deep. Where
// the model reads markup as text (a noscript in the head; title, style or
// textarea in SVG or MathML) or misses how the parser nests ("</>" before
// foreign elements), the parse itself stays within its bounds: it gives a
// tree within the nesting bound or a refusal that names the bound passed,
// never costs more than its CPU budget, and four times the page costs about
// four times as much. The parser's own cost on these grows with the square
// of the page (100,000 of the first unit took 141.9 s, 40,000 of them 2.65
// s), so the pages are large enough that the budget stops both.
void expect_parsed_within_bounds(std::string_view name, std::string_view prefix, std::string_view unit,
                                 std::size_t quarter_units) {
    SCOPED_TRACE(name);
    const std::string quarter_page = repeated(prefix, unit, quarter_units);
    const std::string page = repeated(prefix, unit, 4 * quarter_units);
    const Outcome quarter = parse_timed(quarter_page);
    const Outcome whole = parse_timed(page);
    for (const Outcome* outcome : {&quarter, &whole}) {
        if (outcome->document) {
            EXPECT_LE(levels_of_document(*outcome->document), kMaxDocumentNesting);
        } else {
            EXPECT_TRUE(names_a_bound(outcome->document.error())) << outcome->document.error();
        }
    }
    EXPECT_LE(quarter.cost, cost_bound(quarter_page.size())) << ms(quarter.cost);
    EXPECT_LE(whole.cost, cost_bound(page.size())) << ms(whole.cost);
    EXPECT_LT(whole.cost, 8 * quarter.cost + 200ms) << ms(quarter.cost) << ", then " << ms(whole.cost);
}

TEST(HtmlDocument, MarkupTheNestingModelReadsAsTextIsParsedWithinItsBounds) {
    expect_parsed_within_bounds("divs after a noscript in the head", "<!doctype html><head><noscript>", "<div>", 40'000);
    expect_parsed_within_bounds("divs in a title in svg", "<!doctype html><body><svg><title>", "<div>", 40'000);
    expect_parsed_within_bounds("divs in a style in svg", "<!doctype html><body><svg><style>", "<div>", 40'000);
    expect_parsed_within_bounds("divs in a textarea in math", "<!doctype html><body><math><textarea>", "<div>", 40'000);
}

TEST(HtmlDocument, EndTagsWithoutANameBeforeForeignElementsAreParsedWithinTheirBounds) {
    expect_parsed_within_bounds("</> before math rows", "<!doctype html><html><body><math>", "</><mrow></mrow>", 16'000);
    expect_parsed_within_bounds("</> before svg groups", "<!doctype html><body><svg>", "</><g></g>", 20'000);
}

// Many noscripts, each raw text up to its own end tag, cost about as much
// as the parse of any page their size: four times the page four times as
// much.
TEST(HtmlDocument, ManyNoscriptsAreReadWithinTheirBudget) {
    expect_parsed_within_bounds("noscripts in the body", "<!doctype html><body>", "<noscript><p>x</p></noscript>",
                                9'000);
    expect_parsed_within_bounds("noscripts in the head", "<!doctype html><head>", "<noscript><meta name=a></noscript>",
                                8'000);
}

// A noscript is raw text from its start tag to the first "</noscript", as a
// reader that runs scripts reads it, also where its content read as markup
// would open a raw-text element (a style, a title) that took in the
// noscripts after it.
TEST(HtmlDocument, EachNoscriptIsReadAsAReaderThatRunsScriptsReadsIt) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> noscripts;  // the text of each, in order
    };
    const std::vector<Case> cases{
        {"a style in the first", "<noscript><style>.x{}</noscript><noscript><img src=a alt=\"\"></noscript>",
         {"<style>.x{}", "<img src=a alt=\"\">"}},
        {"a title in the first", "<noscript><title>t</noscript><noscript><div/></noscript>", {"<title>t", "<div/>"}},
        {"a script in each", "<noscript><script>a</noscript><noscript><script>b</noscript><noscript><p>c</noscript>",
         {"<script>a", "<script>b", "<p>c"}},
        {"an end tag in an attribute", "<noscript><a title=\"</noscript>\"><noscript>x</noscript>",
         {"<a title=\"", "x"}},
        {"a comment after the end tag hides a noscript",
         "<noscript><a title=\"</noscript><!--\"><noscript>x</noscript>--><p>y</p>", {"<a title=\""}},
        // Markup in it nests nothing.
        {"divs deeper than the bound", repeated("<noscript>", "<div>", 600) + "</noscript>",
         {repeated("", "<div>", 600)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Document document = parsed("<!doctype html><html lang=en><head><title>t</title></head><body>" + c.body +
                                         "</body></html>");
        EXPECT_TRUE(document.errors().empty()) << document.errors().front().description;
        std::vector<std::string> texts;
        for (const Node* noscript : MUST(SelectorList::parse("noscript")).select_all(document.root())) {
            EXPECT_TRUE(noscript->children.size() <= 1 && (noscript->children.empty() ||
                                                           noscript->children.front()->kind == NodeKind::Text));
            texts.push_back(text_content(*noscript));
        }
        EXPECT_EQ(texts, c.noscripts);
    }
}

// The noscripts as a reader that runs scripts reads them and today's dialog
// and search, read together: one after a noscript whose content would open a
// style closes an open paragraph, and one inside a noscript is the
// noscript's text, as written.
TEST(HtmlDocument, ReadsNoscriptsWithDialogAndSearchAsTodaysRulesDo) {
    struct Case {
        std::string html;
        std::string body; // the body's serialisation
    };
    const std::vector<Case> cases{
        {"<noscript><style>.x{}</noscript><p>a<dialog>b<p>c</p></dialog>d",
         "<noscript><style>.x{}</noscript><p>a</p><dialog>b<p>c</p></dialog>d"},
        {"<noscript><title>t</noscript><p>a<SEARCH>b<div>c</div></search>d",
         "<noscript><title>t</noscript><p>a</p><search>b<div>c</div></search>d"},
        {"<p>a<noscript><dialog>b<p>c</p></dialog></noscript>d",
         "<p>a<noscript><dialog>b<p>c</p></dialog></noscript>d</p>"},
        {"<p>a<noscript><style></noscript><search>b</search>c",
         "<p>a<noscript><style></noscript></p><search>b</search>c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        const Document document =
            parsed("<!doctype html><html lang=en><head><title>t</title></head><body>" + c.html + "</body></html>");
        EXPECT_TRUE(document.errors().empty()) << document.errors().front().description;
        EXPECT_EQ(serialise(document.root()),
                  "<!DOCTYPE html><html lang=\"en\"><head><title>t</title></head><body>" + c.body + "</body></html>");
    }
}

// A noscript's content is raw text wherever it opens, in the one parse of
// the page: markup in it that would hide the next noscript (a style) is
// text, and twenty thousand of them are read within the budget.
TEST(HtmlDocument, NoscriptsWhoseMarkupWouldHideTheNextAreReadInOneParse) {
    const std::string hiding = "<noscript><style>.x{}</noscript>";
    for (const std::size_t count : {std::size_t{100}, std::size_t{20'000}}) {
        const std::string page = repeated("<!doctype html><body>", hiding, count);
        const Outcome outcome = parse_timed(page);
        ASSERT_TRUE(outcome.document.has_value()) << outcome.document.error();
        const auto noscripts = MUST(SelectorList::parse("noscript")).select_all(outcome.document->root());
        ASSERT_EQ(noscripts.size(), count);
        EXPECT_EQ(text_content(*noscripts.back()), "<style>.x{}");
        EXPECT_LE(outcome.cost, cost_bound(page.size())) << ms(outcome.cost);
    }
}

// The memory budget is the whole parse's, the tree handed out counted: a
// paragraph closes the formatting elements open in the one before it, and
// its text opens them all again, so that each "<p>x" makes six elements,
// which take more memory as our tree than in the parser's arena; a page of
// them whose parse alone fits is refused.
TEST(HtmlDocument, TheTreeHandedOutIsCountedAgainstTheMemoryBudget) {
    const std::string page = repeated("<!doctype html><body><p><b><i><u><s>", "<p>x", 16'000);
    ParseArena arena(parse_budget(page.size()));
    ASSERT_NE(parse_in_arena(arena, kGumboDefaultOptions, page), nullptr) << arena.stop_reason();
    const auto refused = parse_document(page);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              fmt::format("parsing it needs more than {} MiB of memory", parse_memory_budget(page.size()) / 1'048'576));
    EXPECT_TRUE(parse_document(repeated("<!doctype html><body><p><b><i><u><s>", "<p>x", 1'000)).has_value());
}

// The parse is stopped at its CPU budget wherever the parser spends it
// (here walking its stack of open elements for each tag, which allocates
// nothing), and what it leaves behind is nothing: the next parse on the
// thread runs as usual, also on a thread that blocks the timer's signal.
TEST(HtmlParseArena, AParseIsStoppedAtItsCpuBudget) {
    const std::string deep = repeated("<body>", "<div>", 100'000);
    auto parse = [](std::string_view html, ParseBudget budget) {
        ParseArena arena(budget);
        const auto started = testing::thread_cpu_time();
        const GumboOutput* output = parse_in_arena(arena, kGumboDefaultOptions, html);
        return std::tuple{output != nullptr, arena.stop(), arena.stop_reason(), testing::thread_cpu_time() - started};
    };
    auto check = [&] {
        for (int round = 0; round < 3; ++round) {
            const auto [parsed, stop, reason, cost] = parse(deep, ParseBudget{1u << 30, 50ms});
            EXPECT_FALSE(parsed);
            EXPECT_EQ(stop, ParseStop::Time);
            EXPECT_EQ(reason, "parsing it needs more than 0.05 s of CPU time");
            EXPECT_LT(cost, 250ms) << ms(cost);
            const auto [small_parsed, small_stop, small_reason, small_cost] =
                parse("<p>a<b>b</b>", ParseBudget{1u << 30, 50ms});
            EXPECT_TRUE(small_parsed) << small_reason;
            EXPECT_EQ(small_stop, ParseStop::Finished);
        }
        const auto [parsed, stop, reason, cost] = parse(deep, ParseBudget{1u << 20, 10s});
        EXPECT_FALSE(parsed);
        EXPECT_EQ(stop, ParseStop::Memory);
        EXPECT_EQ(reason, "parsing it needs more than 1 MiB of memory");
    };
    check();
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, &before), 0);
    check();
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

// Many parses stopped one after another, on several threads at once: each
// stop is its own parse's, and every tree the others give is whole.
TEST(HtmlParseArena, StopsOnSeveralThreadsStayWithTheirParses) {
    const std::string deep = repeated("<body>", "<div>", 60'000);
    const std::string page = repeated("<body>", "<p><b>x</b>", 2'000);
    auto work = [&] {
        for (int round = 0; round < 20; ++round) {
            ParseArena stopped(ParseBudget{1u << 30, 5ms});
            EXPECT_EQ(parse_in_arena(stopped, kGumboDefaultOptions, deep), nullptr);
            EXPECT_EQ(stopped.stop(), ParseStop::Time);
            ParseArena whole(ParseBudget{1u << 30, 10s});
            const GumboOutput* output = parse_in_arena(whole, kGumboDefaultOptions, page);
            ASSERT_NE(output, nullptr);
            EXPECT_EQ(element_levels_below(*output->root), 3U);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
}

// Markup that makes gumbo fail one of its own assertions (it is built with
// them on): the first fails one in its table rules, the second one as the
// table's end tag closes a cell. Each ends its parse, not the process: the page is
// refused with the reason, by the arena and by parse_document, and the next
// parse on the thread runs as usual.
TEST(HtmlParseArena, AnAssertionGumboFailsRefusesThePageAndTheProcessGoesOn) {
    for (const std::string_view html : {"<table><math><mi><![CDATA[a]]>x",
                                        "<table><svg><td><title><template></template></table>"}) {
        SCOPED_TRACE(html);
        for (int round = 0; round < 3; ++round) {
            ParseArena arena(ParseBudget{1u << 30, 10s});
            EXPECT_EQ(parse_in_arena(arena, kGumboDefaultOptions, html), nullptr);
            EXPECT_EQ(arena.stop(), ParseStop::ParserFault);
            EXPECT_EQ(arena.stop_reason(), "the HTML parser fails on it");
            const auto document = parse_document(html);
            ASSERT_FALSE(document.has_value());
            EXPECT_EQ(document.error(), "the HTML parser fails on it");

            EXPECT_EQ(serialise(parsed("<p>a<b>b</b>").root()),
                      "<html><head></head><body><p>a<b>b</b></p></body></html>");
        }
    }
}

// An assertion that fails anywhere but in a parse is glibc's, as before:
// its message and abort(); so is one that fails on another thread while a
// parse runs on this one.
TEST(HtmlParseArenaDeathTest, AnAssertionOutsideAParseAbortsAsBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(__assert_fail("left == right", "somewhere.cpp", 12, "void check()"),
                ::testing::KilledBySignal(SIGABRT), "somewhere\\.cpp:12: void check\\(\\): Assertion `left == right' failed\\.");
    EXPECT_EXIT(
        {
            // Parses one after another, until the other thread's assertion
            // (once the first has ended, so within the second) ends the process.
            std::atomic<int> parses{0};
            std::thread other([&parses] {
                while (parses.load() == 0) std::this_thread::yield();
                __assert_fail("other", "other.cpp", 3, "void other()");
            });
            const std::string page = repeated("<body>", "<p>x", 20'000);
            while (true) {
                ParseArena arena(ParseBudget{1u << 30, 10s});
                (void)parse_in_arena(arena, kGumboDefaultOptions, page);
                parses.fetch_add(1);
            }
        },
        ::testing::KilledBySignal(SIGABRT), "other\\.cpp:3: void other\\(\\): Assertion `other' failed\\.");
}

// A node's children with each run of adjacent texts read as one text, as
// the text of a DOM reads (gumbo keeps a CDATA section apart from the text
// around it; a serialisation writes them as one).
struct Child {
    const Node* node;
    std::string text;  // a run of texts: their data joined
};

std::vector<Child> merged_children(const Node& node) {
    std::vector<Child> children;
    for (const Node* child : node.children) {
        if (child->kind == NodeKind::Text && !children.empty() && children.back().node->kind == NodeKind::Text) {
            children.back().text += child->data;
        } else {
            children.push_back({child, child->kind == NodeKind::Text ? child->data : std::string()});
        }
    }
    return children;
}

bool same_node(const Child& a, const Child& b) {
    const Node& x = *a.node;
    const Node& y = *b.node;
    if (x.kind != y.kind || x.ns != y.ns || x.name != y.name || a.text != b.text) return false;
    if (x.kind == NodeKind::Text) return true;
    if (x.data != y.data || x.attributes.size() != y.attributes.size()) return false;
    for (std::size_t i = 0; i < x.attributes.size(); ++i) {
        const Attribute& p = x.attributes[i];
        const Attribute& q = y.attributes[i];
        if (p.name != q.name || p.value != q.value) return false;
    }
    return true;
}

// The first node of the tree `a`, in document order, where the tree `b`
// differs from it (a node whose children differ in number, once its
// children in common are the same), or null when they are the same tree:
// kinds, namespaces, names, attributes in order, texts and comments.
const Node* first_difference(const Node& a, const Node& b) {
    struct Step {
        Child x;
        Child y;
        bool sizes_only;  // after the children in common: do their numbers differ?
    };
    std::vector<Step> open{{{&a, {}}, {&b, {}}, false}};
    while (!open.empty()) {
        const Step step = open.back();
        open.pop_back();
        const auto xs = merged_children(*step.x.node);
        const auto ys = merged_children(*step.y.node);
        if (step.sizes_only) {
            if (xs.size() != ys.size()) return step.x.node;
            continue;
        }
        if (!same_node(step.x, step.y)) return step.x.node;
        open.push_back({step.x, step.y, true});
        for (std::size_t i = std::min(xs.size(), ys.size()); i-- > 0;) open.push_back({xs[i], ys[i], false});
    }
    return nullptr;
}

// Where the tree of `html` and the tree its serialisation parses to first
// differ; null when they are the same (or either parse is refused at a bound).
struct RoundTrip {
    std::optional<Document> document;
    const Node* difference = nullptr;
    std::string serialised;
};

RoundTrip round_trip(const std::string& html) {
    RoundTrip trip;
    auto once = parse_document(html, 0);
    if (!once) return trip;
    trip.document.emplace(std::move(*once));
    trip.serialised = serialise(trip.document->root());
    const auto again = parse_document(trip.serialised, 0);
    if (!again) return trip;
    trip.difference = first_difference(trip.document->root(), again->root());
    return trip;
}

// Whether nothing follows `node` in document order but the ends of it and of
// the elements around it.
bool ends_text(const Node& node) {
    for (const Node* at = &node; at->parent; at = at->parent) {
        if (at->parent->children.back() != at) return false;
    }
    return true;
}

bool under(const Node& node, bool (*is)(const Node&)) {
    for (const Node* at = &node; at; at = at->parent) {
        if (is(*at)) return true;
    }
    return false;
}

// Whether the start tag of `inner` closes `outer` when `outer` is the
// current node (the rules of the "in body" insertion mode).
bool closes(const Node& outer, const Node& inner) {
    if (outer.ns != Namespace::Html || inner.ns != Namespace::Html) return false;
    static const std::vector<std::string> kCloseP{
        "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
        "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
        "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form",
        "plaintext", "table", "hr", "xmp", "li", "dd", "dt"};
    const auto heading = [](const std::string& name) {
        return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
    };
    if (outer.name == "p" && std::ranges::find(kCloseP, inner.name) != kCloseP.end()) return true;
    if (heading(outer.name) && heading(inner.name)) return true;
    if (outer.name == "li" && inner.name == "li") return true;
    if ((outer.name == "dd" || outer.name == "dt") && (inner.name == "dd" || inner.name == "dt")) return true;
    if ((outer.name == "button" || outer.name == "a" || outer.name == "nobr") && inner.name == outer.name) return true;
    if (outer.name == "option" && (inner.name == "option" || inner.name == "optgroup")) return true;
    // A select's content is read as the body's, but these start tags end it.
    if (outer.name == "select" &&
        (inner.name == "select" || inner.name == "input" || inner.name == "keygen" || inner.name == "textarea")) {
        return true;
    }
    const auto in_select = [](const Node& node) { return node.is_html("select"); };
    // A ruby part's start tag, with a ruby around it, ends the elements whose
    // end tags are implied (an rtc only for rb and rtc).
    static const std::vector<std::string> kImpliedEnd{"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt"};
    const bool ruby_part = inner.name == "rb" || inner.name == "rtc" || inner.name == "rp" || inner.name == "rt";
    const bool implied_end = std::ranges::find(kImpliedEnd, outer.name) != kImpliedEnd.end() ||
                             (outer.name == "rtc" && (inner.name == "rb" || inner.name == "rtc"));
    if (ruby_part && implied_end && under(outer, [](const Node& node) { return node.is_html("ruby"); })) return true;
    // So does an hr inside a select, and an rtc's too.
    // So do an hr, an option and an optgroup inside a select (an option leaves
    // an optgroup open).
    const bool select_part = inner.name == "hr" || inner.name == "optgroup" ||
                             (inner.name == "option" && outer.name != "optgroup");
    return select_part && (implied_end || outer.name == "rtc") && under(outer, in_select);
}

bool is_special(const Node& node) {
    if (node.ns == Namespace::MathMl) {
        return node.name == "mi" || node.name == "mo" || node.name == "mn" || node.name == "ms" ||
               node.name == "mtext" || node.name == "annotation-xml";
    }
    if (node.ns == Namespace::Svg) return node.name == "foreignObject" || node.name == "desc" || node.name == "title";
    static const std::vector<std::string> kSpecial{
        "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
        "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "embed",
        "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6",
        "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing", "main",
        "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param",
        "plaintext", "pre", "script", "search", "section", "select", "source", "style", "summary", "table", "tbody",
        "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp"};
    return std::ranges::find(kSpecial, node.name) != kSpecial.end();
}

// Whether an HTML element named `name` is open above `node` in the scope the
// rules give (the button scope ends at a button too).
bool in_scope_above(const Node& node, std::string_view name, bool button_scope) {
    static const std::vector<std::string> kBoundaries{"applet", "caption", "html",   "table",
                                                      "td",     "th",      "marquee", "object", "template"};
    for (const Node* at = node.parent; at && at->is_element(); at = at->parent) {
        if (at->is_html(name)) return true;
        if (at->ns != Namespace::Html ? is_special(*at) : std::ranges::find(kBoundaries, at->name) != kBoundaries.end()) {
            return false;
        }
        if (button_scope && at->is_html("button")) return false;
    }
    return false;
}

// Whether the start tag of `node`, read where it stands (its ancestors open),
// ends one of them, by the rules of the "in body" insertion mode: so no
// markup puts it there.
bool ends_an_ancestor(const Node& node) {
    if (!node.is_element() || node.ns != Namespace::Html) return false;
    const std::string& name = node.name;
    const Node* parent = node.parent && node.parent->is_element() ? node.parent : nullptr;
    static const std::vector<std::string> kCloseP{
        "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
        "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
        "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form",
        "plaintext", "table", "hr", "xmp", "li", "dd", "dt"};
    if (std::ranges::find(kCloseP, name) != kCloseP.end() && in_scope_above(node, "p", true)) return true;
    const auto heading = [](const Node* at) {
        return at && at->ns == Namespace::Html && at->name.size() == 2 && at->name[0] == 'h' && at->name[1] >= '1' &&
               at->name[1] <= '6';
    };
    if (heading(&node) && heading(parent)) return true;
    if (name == "li" || name == "dd" || name == "dt") {
        for (const Node* at = parent; at && at->is_element(); at = at->parent) {
            if (name == "li" ? at->is_html("li") : at->is_html("dd") || at->is_html("dt")) return true;
            if (is_special(*at) && !at->is_html("address") && !at->is_html("div") && !at->is_html("p")) break;
        }
    }
    if (name == "a") {
        for (const Node* at = parent; at && at->is_element(); at = at->parent) {
            if (at->is_html("a")) return true;
            if (at->is_html("applet") || at->is_html("object") || at->is_html("marquee") || at->is_html("template") ||
                at->is_html("td") || at->is_html("th") || at->is_html("caption")) {
                break;
            }
        }
    }
    if ((name == "nobr" || name == "button") && in_scope_above(node, name, false)) return true;
    if ((name == "option" || name == "optgroup") && parent && parent->is_html("option")) return true;
    // A select's content is read as the body's, but these end the select, and
    // these the elements whose end tags are implied inside it.
    if ((name == "select" || name == "input" || name == "keygen" || name == "textarea") &&
        in_scope_above(node, "select", false)) {
        return true;
    }
    if ((name == "hr" || name == "option" || name == "optgroup") && parent && parent->ns == Namespace::Html &&
        in_scope_above(node, "select", false)) {
        static const std::vector<std::string> kImpliedEnd{"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc"};
        if (std::ranges::find(kImpliedEnd, parent->name) != kImpliedEnd.end() &&
            !(name == "option" && parent->name == "optgroup")) {
            return true;
        }
    }
    if ((name == "rb" || name == "rtc" || name == "rp" || name == "rt") && parent && in_scope_above(node, "ruby", false)) {
        static const std::vector<std::string> kImpliedEnd{"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt"};
        return parent->ns == Namespace::Html &&
               (std::ranges::find(kImpliedEnd, parent->name) != kImpliedEnd.end() ||
                (parent->name == "rtc" && (name == "rb" || name == "rtc")));
    }
    return false;
}

// The trees that no markup gives: the parser builds them, and no serialisation
// of them parses back to them. Each is named with its smallest inputs, and
// a difference counts as one of them only at a node it explains.
struct Unwritable {
    std::string name;
    std::vector<std::string> inputs;
    bool (*explains)(const Node& difference);
};

const std::vector<Unwritable>& unwritable_trees() {
    static const std::vector<Unwritable> kShapes{
        {"a form inside a form that its end tag left open",
         {"<form><div></form><form>", "<em><form><object></form><form>", "<form/><circle></form>x<form>x"},
         [](const Node& difference) {
             const auto nested_form = [](const Node& node) {
                 if (!node.is_html("form")) return false;
                 for (const Node* at = node.parent; at && !at->is_html("template"); at = at->parent) {
                     if (at->is_html("form")) return true;
                 }
                 return false;
             };
             // The text after the inner form's end tag moves too.
             const Node& around = difference.parent ? *difference.parent : difference;
             bool found = nested_form(around);
             for_each_element_below(around, [&](const Node& node) {
                 found = found || nested_form(node);
                 return !found;
             });
             return found;
         }},
        {"a plaintext element with nodes after it",
         {"<table><plaintext>a", "<template><plaintext>"},
         [](const Node& difference) {
             return under(difference, [](const Node& node) { return node.is_html("plaintext") && !ends_text(node); });
         }},
        {"an element inside a plaintext element (a formatting element reopened for its text)",
         {"<dd><em></dd><plaintext>a"},
         [](const Node& difference) {
             return under(difference, [](const Node& node) {
                 return node.is_html("plaintext") &&
                        std::ranges::any_of(node.children, [](const Node* child) { return child->is_element(); });
             });
         }},
        {"an element put before a table, holding one whose start tag closes an element around the table",
         {"<p><table><hr>", "<button><table><button>", "<li><table><li>", "<p><table><sarcasm><li>",
          "<nobr><table><foreignObject><nobr>", "<button><table><details><button>", "<button><dir><table><button>",
          "<nobr><i><table><nobr>", "<ruby><dt/><table><rb>", "<select><table><input>"},
         [](const Node& difference) {
             for (const Node* outer = &difference; outer; outer = outer->parent) {
                 bool found = false;
                 for_each_element_below(*outer, [&](const Node& table) {
                     if (!table.is_html("table")) return true;
                     for (const Node* before : table.parent->children) {
                         if (before == &table) break;
                         if (!before->is_element()) continue;
                         found = closes(*outer, *before);
                         for_each_element_below(*before, [&](const Node& below) {
                             found = found || closes(*outer, below);
                             return !found;
                         });
                         if (found) return false;
                     }
                     return true;
                 });
                 if (found) return true;
             }
             return false;
         }},
        // Reopened formatting elements and foster-parented ones put it there.
        // (A noscript, which the parse reads as raw text, holds no elements.)
        {"an element below one that its start tag ends",
         {"<h1><a><h2><a>", "<table><p><form>",
          "<ruby><table><option><rt>", "<h1><nobr/><h1><nobr>",
          "<a/><table/><object></table><a>",
          "<a/><table/><object></table><details><a>",
          "<table><p><font><form>",
          "<a/><table/><object></table><details><rt><a>", "<table><select><input type=hidden>", "<select><table><rp><hr>", "<select><table><p><optgroup>"},
         [](const Node& difference) {
             if (ends_an_ancestor(difference)) return true;
             if (std::ranges::any_of(difference.children, [](const Node* child) {
                     return ends_an_ancestor(*child) ||
                            std::ranges::any_of(child->children,
                                                [](const Node* grandchild) { return ends_an_ancestor(*grandchild); });
                 })) {
                 return true;
             }
             // An a or nobr is reopened around each block it meets, so the
             // one that ends its own kind can stand far below the difference.
             bool found = false;
             for_each_element_below(difference, [&](const Node& node) {
                 found = (node.is_html("a") || node.is_html("nobr")) && ends_an_ancestor(node);
                 return !found;
             });
             return found;
         }},
        // Resetting the insertion mode at the table's or select's end tag
        // looks at names only in gumbo 0.10.1: it takes the foreign element
        // for the HTML one and reads the rest in another mode.
        {"an SVG or MathML element with the name of a table part, select, template or html, around a table, select or template",
         {"<svg><html><title><table>", "<svg><html><title><button><table/>", "<p><math><html><mn><template>",
          "<table/><![CDATA[<b>]]><svg><tfoot><foreignObject><template>"},
         [](const Node& difference) {
             static const std::vector<std::string> kResetNames{
                 "select", "td", "th", "tr", "tbody", "thead", "tfoot", "caption", "colgroup", "table", "template",
                 "head", "body", "frameset", "html"};
             const auto around_table = [](const Node& node) {
                 if (node.ns == Namespace::Html || std::ranges::find(kResetNames, node.name) == kResetNames.end()) {
                     return false;
                 }
                 bool found = false;
                 for_each_element_below(node, [&](const Node& below) {
                     found = below.is_html("table") || below.is_html("select") || below.is_html("template");
                     return !found;
                 });
                 return found;
             };
             // The elements after the end tag move too, beside it as well.
             bool found = false;
             for (const Node* at = &difference; at && !found; at = at->parent) found = around_table(*at);
             for_each_element_below(difference.parent ? *difference.parent : difference, [&](const Node& node) {
                 found = found || around_table(node);
                 return !found;
             });
             return found;
         }},
    };
    return kShapes;
}

const Unwritable* explained_by(const Node& difference) {
    for (const auto& shape : unwritable_trees()) {
        if (shape.explains(difference)) return &shape;
    }
    return nullptr;
}

TEST(HtmlDocument, EachUnwritableTreeIsMadeByItsInputsAndExplainsItsDifference) {
    for (const auto& shape : unwritable_trees()) {
        for (const auto& input : shape.inputs) {
            SCOPED_TRACE(shape.name + ": " + input);
            const RoundTrip trip = round_trip(input);
            ASSERT_TRUE(trip.document.has_value());
            if (!trip.difference) {
                ADD_FAILURE() << "parses back to itself: " << trip.serialised;
                continue;
            }
            EXPECT_EQ(explained_by(*trip.difference), &shape) << trip.serialised;
        }
    }
}

// Random soup of the tags that decide depth, as a page of its own: every
// one parses within its bounds, to a tree within the nesting bound or to a
// refusal that names the bound, and its serialisation parses back to the
// same tree, or differs from it only where one of the unwritable trees
// above explains it. Any other difference fails. What holds must hold on
// any seed, not on one the test was tuned to: the run goes over several
// fixed ones (the same pages in every run, so that a failure is no matter
// of luck), and TOVALO_TAG_SOUP_SEED runs any other seed on its own.
TEST(HtmlDocument, RandomTagSoupParsesWithinItsBoundsAndBackToItsTree) {
    std::vector<unsigned> seeds{1, 2, 3, 4, 5, 187, 2003, 2004, 2007, 3001};
    if (const char* given = std::getenv("TOVALO_TAG_SOUP_SEED")) {
        seeds = {static_cast<unsigned>(std::strtoul(given, nullptr, 10))};
    }
    for (const unsigned seed : seeds) {
        SCOPED_TRACE(fmt::format("seed {} (TOVALO_TAG_SOUP_SEED={} runs it alone)", seed, seed));
        std::mt19937 random(seed);
        const auto deadline = testing::thread_cpu_time() + 30s;
        std::size_t serialised = 0;
        std::size_t unexplained = 0;
        for (std::size_t i = 0; i < 600 && testing::thread_cpu_time() < deadline; ++i) {
            const std::string page = testing::tag_soup(random, i % 3 == 0 ? 600 : 80);
            const Outcome outcome = parse_timed(page);
            EXPECT_LE(outcome.cost, cost_bound(page.size())) << page;
            if (!outcome.document) {
                // Or one of gumbo's own assertions fails on it (parser_fault.hpp).
                EXPECT_TRUE(names_a_bound(outcome.document.error()) ||
                            outcome.document.error() == "the HTML parser fails on it")
                    << outcome.document.error() << ": " << page;
                continue;
            }
            EXPECT_LE(levels_of_document(*outcome.document), kMaxDocumentNesting) << page;
            (void)MUST(SelectorList::parse("div span, svg > g, table td")).select_all(outcome.document->root());
            EXPECT_FALSE(text_content(outcome.document->root()).contains('\0')) << page;
            const RoundTrip trip = round_trip(page);
            ASSERT_TRUE(parse_document(trip.serialised).has_value()) << page << "\nserialised: " << trip.serialised;
            ++serialised;
            if (!trip.difference || explained_by(*trip.difference)) continue;
            // A fault of the serialisation shows in a great many pages; a few
            // say enough. (They are not cut down here: gumbo 0.10.1 aborts on
            // some of the pages that cutting makes.)
            if (++unexplained <= 3) {
                ADD_FAILURE() << "does not parse back to its tree: " << page << "\nserialised: " << trip.serialised;
            }
        }
        EXPECT_EQ(unexplained, 0U) << "of " << serialised;
        EXPECT_GT(serialised, 400U);
    }
}

// A comment before the rest of a page that names every tag whose reading
// once hung on the names a page left free leaves the tree and the errors of
// the rest as they were, on the round trip's pages: the same tree after the
// comment, the same errors a line further down.
TEST(HtmlDocument, ACommentNamingTagsChangesNothingOfTheRestOfTheSoup) {
    const std::string comment = "<!-- <header> </footer> <figure> <hgroup> <aside> <nav> <dir> <search> <dialog> "
                                "<noscript> <isindex> -->\n";
    for (const unsigned seed : {2001U, 3001U}) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        std::mt19937 random(seed);
        std::size_t compared = 0;
        for (std::size_t i = 0; i < 150; ++i) {
            const std::string page = testing::tag_soup(random, 80);
            const auto plain = parse_document(page, 1'000);
            const auto commented = parse_document(comment + page, 1'000);
            if (!plain || !commented) {
                EXPECT_EQ(plain.has_value(), commented.has_value()) << page;
                continue;
            }
            ++compared;
            const std::string written = "<!--" + comment.substr(4, comment.size() - 8) + "-->";
            // The doctype, when there is one, is written before it.
            std::string tree = serialise(commented->root());
            const std::size_t at = tree.find(written);
            ASSERT_NE(at, std::string::npos) << tree;
            tree.erase(at, written.size());
            EXPECT_EQ(tree, serialise(plain->root())) << page;
            const auto& before = plain->errors();
            const auto& after = commented->errors();
            ASSERT_EQ(after.size(), before.size()) << page;
            for (std::size_t e = 0; e < before.size(); ++e) {
                EXPECT_EQ(after[e].type, before[e].type) << page;
                EXPECT_EQ(std::pair(after[e].line, after[e].column), std::pair(before[e].line + 1, before[e].column))
                    << page << "\n" << before[e].description;
            }
        }
        EXPECT_GT(compared, 100U);
    }
}

// Each descendant combinator once tried every ancestor in turn for each
// one to its left: four compounds that never match cost depth cubed per
// element. Matching is one step per compound now: four times the depth
// costs about four times as much.
TEST(HtmlSelectors, DescendantCombinatorsCostLinearTimeOnADeepTree) {
    const auto select_timed = [](std::size_t levels) {
        const std::string html = repeated("<!doctype html><body>", "<div>", levels) + "x";
        auto document = parse_document(html);
        EXPECT_TRUE(document.has_value());
        const auto selector = MUST(SelectorList::parse("span div div div"));
        const auto started = testing::thread_cpu_time();
        const std::size_t found = selector.select_all(document->root()).size();
        const Node* deepest = MUST(SelectorList::parse("div")).select_all(document->root()).back();
        const bool deepest_matches = selector.matches(*deepest);
        return std::tuple{found, deepest_matches, testing::thread_cpu_time() - started};
    };
    const auto [quarter_found, quarter_matches, quarter] = select_timed(kMaxDocumentNesting / 4);
    const auto [whole_found, whole_matches, whole] = select_timed(kMaxDocumentNesting);
    EXPECT_EQ(quarter_found, 0U);
    EXPECT_EQ(whole_found, 0U);
    EXPECT_FALSE(whole_matches);
    EXPECT_LT(whole, 8 * quarter + 50ms) << ms(quarter) << ", then " << ms(whole);
    // Mixed combinators still match as before.
    const Document document = parsed("<!doctype html><body><main><div><p><b id=1>a</b></p><b id=2>b</b></div></main>");
    const auto found = MUST(SelectorList::parse("main div > b, main > div p b")).select_all(document.root());
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(*found[0]->attribute("id"), "1");
    EXPECT_EQ(*found[1]->attribute("id"), "2");
    EXPECT_TRUE(MUST(SelectorList::parse("div > p > b")).matches(*found[0]));
    EXPECT_FALSE(MUST(SelectorList::parse("main > p b")).matches(*found[0]));
}

TEST(HtmlDocument, TextContentJoinsTheTextsBelowANode) {
    const Document document = parsed("<!doctype html><main><h1> A <em>b</em><!--c--> </h1></main>");
    const Node* h1 = MUST(SelectorList::parse("main h1")).select_first(document.root());
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(text_content(*h1), " A b ");
}

} // namespace
} // namespace tovalo::platform::html
