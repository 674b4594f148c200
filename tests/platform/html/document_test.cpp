// The parser layer: gumbo's private error record read through our one
// declaration of its layout, the tree it gives, and a serialisation that
// parses back to itself.
#include "platform/html/document.hpp"

#include "platform/html/selector.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        const std::string once = parsed(c.html, 0).serialize();
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(parsed(once, 0).serialize(), once);
    }
}

TEST(HtmlDocument, RemovesElementsAndInsertsAFragmentBeforeTheFirstChild) {
    Document document = parsed("<!doctype html><head><meta charset=latin1><title>t</title></head><body>b</body>");
    Node* head = MUST(SelectorList::parse("head")).select_all(document.root()).front();
    for (Node* meta : MUST(SelectorList::parse("meta[charset]")).select_all(document.root())) document.remove(*meta);
    ASSERT_TRUE(document.insert_fragment_at_start(*head, "<meta charset=\"utf-8\"><style id=s>p > a { }</style>"));
    EXPECT_EQ(document.serialize(),
              "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style id=\"s\">p > a { }</style><title>t</title>"
              "</head><body>b</body></html>");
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

// A fragment goes in only while the document it goes into stays within the
// bound, counted from where it goes.
TEST(HtmlDocument, AFragmentIsInsertedOnlyWithinTheBound) {
    Document document = parsed(repeated("<!doctype html><body>", "<div>", kMaxDocumentNesting - 2));
    std::vector<Node*> divs = MUST(SelectorList::parse("div")).select_all(document.root());
    ASSERT_EQ(divs.size(), kMaxDocumentNesting - 2);
    Node& deepest = *divs.back();
    EXPECT_FALSE(document.insert_fragment_at_start(deepest, "<p><b><i>x</i></b></p>"));
    EXPECT_TRUE(document.insert_fragment_at_start(deepest, "<p><b>x</b></p>"));
    EXPECT_FALSE(document.insert_fragment_at_start(deepest, "<svg><g><g>"));
    EXPECT_TRUE(document.insert_fragment_at_start(deepest, "<svg><g></g></svg>"));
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
        const std::string serialized = document->serialize();
        auto again = parse_document(serialized);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->serialize(), serialized);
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

TEST(HtmlDocument, TextContentJoinsTheTextsBelowANode) {
    const Document document = parsed("<!doctype html><main><h1> A <em>b</em><!--c--> </h1></main>");
    const Node* h1 = MUST(SelectorList::parse("main h1")).select_first(document.root());
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(text_content(*h1), " A b ");
}

} // namespace
} // namespace tovalo::platform::html
