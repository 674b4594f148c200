// The saving rules of the document worker: one refusal sentence per broken
// rule, in check order, and the head block that a saved document carries
// exactly once.
#include "services/agent_tools/html_document/document/content_checks.hpp"

#include "error/app_error.hpp"
#include "platform/html/document.hpp"
#include "platform/html/parse_budget.hpp"
#include "platform/html/selector.hpp"
#include "services/agent_tools/html_document/document/assets.hpp"
#include "support/cpu_time.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::html_document::document {
namespace {

constexpr std::string_view kViewport = R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";

std::string page(std::string_view body, std::string_view head = kViewport, std::string_view lang = "en") {
    return fmt::format("<!doctype html><html lang=\"{}\"><head>{}<title>Queue drain</title></head><body><main>"
                       "<h1>How the queue drains</h1>{}</main></body></html>",
                       lang, head, body);
}

std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

constexpr std::string_view kViewportRefusal =
    "Use one viewport meta tag with width=device-width, initial-scale=1; allow browser zoom.";
constexpr std::string_view kViewBoxRefusal =
    "Give each SVG a viewBox with four finite numbers and positive width and height.";
constexpr std::string_view kUnlabelledRefusal =
    "Give each meaningful SVG a title or a resolving aria-labelledby or aria-label; mark decorative SVGs "
    "aria-hidden=true.";
constexpr std::string_view kLabelledByRefusal =
    "SVG aria-labelledby must name existing, nonempty text elements. Check every referenced ID.";
constexpr std::string_view kSelfContainedRefusal =
    "Keep this document self-contained: inline its resources and remove frames, objects, and base URLs. Source "
    "links can use a href.";
constexpr std::string_view kEmbedRefusal = "Embed images and other media as data URLs; SVG references can use local #ids.";

std::string size_refusal(std::size_t bytes) {
    return fmt::format("HTML is too large: {} UTF-8 bytes. The limit is 2097152 UTF-8 bytes (2 MiB), including the "
                       "saved policy. Reduce embedded media or shorten the document and retry.",
                       bytes);
}

// A page padded with body text to exactly `bytes`.
std::string page_of_size(std::size_t bytes) {
    const std::size_t frame = page("<p></p>").size();
    return page("<p>" + std::string(bytes - frame, 'x') + "</p>");
}

TEST(PrepareDocument, RefusesTheFirstBrokenRuleWithItsSentence) {
    const std::string stray = page("<p>a</span></p>");
    const std::string stray_column = std::to_string(stray.find("</span>") + 1);
    struct Case {
        std::string name;
        std::string html;
        std::optional<std::string> refusal;  // none: saved
    };
    const std::vector<Case> cases{
        {"a complete page", page("<p>Text.</p>"), std::nullopt},
        {"no doctype, parse errors too", "<html lang=en><head><title>t</title></head><main><h1>h</h1></span></main>",
         "Include <!doctype html> and a complete HTML document."},
        {"a stray end tag", stray, "Fix the HTML before saving: unexpected end tag </span> at line 1, column " +
                                       stray_column + "."},
        {"a duplicate attribute", "<!doctype html>\n<html lang=en><head><title>t</title></head>\n<main class=a class=b>",
         "Fix the HTML before saving: duplicate attribute \"class\" at line 3, column 15."},
        {"lang of spaces", page("", kViewport, "   "), "Set the document language with html lang."},
        {"no lang", "<!doctype html><html><head><title>t</title></head><body><main><h1>h</h1></main></body></html>",
         "Set the document language with html lang."},
        {"a blank title",
         "<!doctype html><html lang=en><head><title> </title></head><body><main><h1>h</h1></main></body></html>",
         "Include a title in head and a visible h1 inside main."},
        {"h1 outside main",
         "<!doctype html><html lang=en><head><title>t</title></head><body><h1>h</h1><main></main></body></html>",
         "Include a title in head and a visible h1 inside main."},
        {"no viewport", page("", ""), std::string(kViewportRefusal)},
        {"two viewports", page("", std::string(kViewport) + std::string(kViewport)), std::string(kViewportRefusal)},
        {"maximum-scale", page("", R"(<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=5">)"),
         std::string(kViewportRefusal)},
        {"user-scalable=no", page("", R"(<meta name="viewport" content="width=device-width, initial-scale=1, user-scalable=no">)"),
         std::string(kViewportRefusal)},
        {"initial-scale=2", page("", R"(<meta name="viewport" content="width=device-width, initial-scale=2">)"),
         std::string(kViewportRefusal)},
        {"initial-scale=1.0 after a semicolon",
         page("", R"(<meta name="Viewport" content="width=device-width; initial-scale=1.0">)"), std::nullopt},
        {"user-scalable=yes", page("", R"(<meta name="viewport" content="initial-scale=1, width=device-width, user-scalable=yes">)"),
         std::nullopt},
        {"a duplicate id before any SVG", page(R"(<p id="a">x</p><svg viewBox="0 0 0 0"></svg><p id="a">y</p>)"),
         "Duplicate HTML id \"a\". Give each figure and variant unique IDs, including labels and markers."},
        {"a duplicate id with a quote",
         page(R"(<p id='say"hi'>x</p><p id='say"hi'>y</p>)"),
         "Duplicate HTML id \"say\\\"hi\". Give each figure and variant unique IDs, including labels and markers."},
        {"viewBox with commas", page(R"(<svg viewBox="0,0,100,50"><title>Drain</title></svg>)"), std::nullopt},
        {"viewBox of three numbers", page(R"(<svg viewBox="0 0 100"><title>Drain</title></svg>)"),
         std::string(kViewBoxRefusal)},
        {"viewBox of zero width", page(R"(<svg viewBox="0 0 0 50"><title>Drain</title></svg>)"),
         std::string(kViewBoxRefusal)},
        {"viewBox NaN", page(R"(<svg viewBox="NaN"><title>Drain</title></svg>)"), std::string(kViewBoxRefusal)},
        {"viewBox with an infinity", page(R"(<svg viewBox="0 0 inf 50"><title>Drain</title></svg>)"),
         std::string(kViewBoxRefusal)},
        {"no viewBox on a decorative SVG", page(R"(<svg aria-hidden="true"></svg>)"), std::string(kViewBoxRefusal)},
        {"aria-hidden TRUE is decorative", page(R"(<svg viewBox="0 0 10 10" aria-hidden="TRUE"></svg>)"),
         std::nullopt},
        {"aria-hidden with a space is not", page(R"(<svg viewBox="0 0 10 10" aria-hidden=" true"></svg>)"),
         std::string(kUnlabelledRefusal)},
        {"an empty aria-labelledby", page(R"(<p id="cap">Drain</p><svg viewBox="0 0 10 10" aria-labelledby=""></svg>)"),
         std::string(kLabelledByRefusal)},
        {"aria-labelledby naming white space",
         page(R"(<p id="cap"> </p><svg viewBox="0 0 10 10" aria-labelledby="cap"></svg>)"),
         std::string(kLabelledByRefusal)},
        {"aria-labelledby naming a missing id",
         page(R"(<p id="cap">Drain</p><svg viewBox="0 0 10 10" aria-labelledby="cap gone"></svg>)"),
         std::string(kLabelledByRefusal)},
        {"aria-labelledby naming text", page(R"(<p id="cap">Drain <em>order</em></p><svg viewBox="0 0 10 10" aria-labelledby=" cap "></svg>)"),
         std::nullopt},
        {"aria-describedby naming nothing",
         page(R"(<svg viewBox="0 0 10 10" aria-label="Drain" aria-describedby="gone"></svg>)"),
         "SVG aria-describedby must name existing, nonempty text elements. Check every referenced ID."},
        {"a blank aria-label and a title", page(R"(<svg viewBox="0 0 10 10" aria-label=" "><title>Drain</title></svg>)"),
         std::nullopt},
        {"a blank aria-label only", page(R"(<svg viewBox="0 0 10 10" aria-label=" "><title> </title></svg>)"),
         std::string(kUnlabelledRefusal)},
        {"script src", page(R"(<script src="data:text/javascript,1"></script>)"), std::string(kSelfContainedRefusal)},
        {"link href", page("", std::string(kViewport) + R"(<link rel="icon" href="data:,">)"),
         std::string(kSelfContainedRefusal)},
        {"iframe", page(R"(<iframe srcdoc="x"></iframe>)"), std::string(kSelfContainedRefusal)},
        {"object", page(R"(<object data="data:,"></object>)"), std::string(kSelfContainedRefusal)},
        {"embed", page(R"(<embed type="image/png">)"), std::string(kSelfContainedRefusal)},
        {"base", page("", std::string(kViewport) + R"(<base href="https://example.com/">)"),
         std::string(kSelfContainedRefusal)},
        {"srcset", page(R"(<img src="data:image/png;base64,AA==" srcset="data:image/png;base64,AA== 2x" alt="">)"),
         std::string(kSelfContainedRefusal)},
        {"meta refresh", page("", std::string(kViewport) + R"(<meta http-equiv="Refresh" content="0">)"),
         std::string(kSelfContainedRefusal)},
        {"an image as a data URL", page(R"(<img src=" data:image/png;base64,AA==" alt="">)"), std::nullopt},
        {"an image from the web", page(R"(<img src="https://example.com/a.png" alt="">)"), std::string(kEmbedRefusal)},
        {"an empty src", page(R"(<img src="" alt="">)"), std::string(kEmbedRefusal)},
        {"a video poster from the web", page(R"(<video src="data:video/mp4;base64,AA==" poster="a.jpg"></video>)"),
         std::string(kEmbedRefusal)},
        {"an SVG use of a local id",
         page(R"(<svg viewBox="0 0 10 10"><title>t</title><defs><g id="m"></g></defs><use href="#m"/></svg>)"),
         std::nullopt},
        {"an SVG use of another file",
         page(R"(<svg viewBox="0 0 10 10"><title>t</title><use xlink:href="sprites.svg#m"/></svg>)"),
         std::string(kEmbedRefusal)},
        {"an SVG image from the web",
         page(R"(<svg viewBox="0 0 10 10"><title>t</title><image href="https://example.com/a.png"/></svg>)"),
         std::string(kEmbedRefusal)},
        {"nesting past the parser's bound", page(repeated("<div>", 600)),
         "Fix the HTML before saving: elements nest deeper than 512 levels."},
        {"a plain link", page(R"(<p><a href="https://example.com/">Source</a></p>)"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = prepare_document(c.html);
        if (c.refusal) {
            ASSERT_FALSE(prepared.has_value());
            EXPECT_EQ(prepared.error(), *c.refusal);
        } else {
            EXPECT_TRUE(prepared.has_value()) << prepared.error();
        }
    }
}

// A page that makes the parser fail one of its own assertions is refused
// with that reason, and the save that comes after it goes through.
TEST(PrepareDocument, APageTheParserFailsOnIsRefused) {
    for (const std::string_view body : {"<table><math><mi><![CDATA[a]]>x",
                                        "<table><svg><td><title><template></template></table>"}) {
        const auto refused = prepare_document(page(body));
        ASSERT_FALSE(refused.has_value()) << body;
        EXPECT_EQ(refused.error(), "Fix the HTML before saving: the HTML parser fails on it.") << body;
    }
    EXPECT_TRUE(prepare_document(page("<p>x</p>")).has_value());
}

// A page whose parse runs out of its CPU time or memory is refused with what
// ran out, and no guess at why: a flat element with 300,000 attributes takes
// the parser's time as deep nesting does, and a formatting element of many
// attributes, copied into every paragraph, takes its memory.
TEST(PrepareDocument, AParseThatRunsOutSaysWhatRanOut) {
    std::string attributes;
    for (std::size_t i = 0; i < 300'000; ++i) {
        std::string name;
        for (std::size_t n = i; n > 0 || name.empty(); n /= 36) name += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
        attributes += " a" + name;
    }
    const std::string flat = page("<div" + attributes + ">x</div>");
    ASSERT_LE(flat.size(), kMaxHtmlBytes);
    const auto slow = prepare_document(flat);
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), fmt::format("Fix the HTML before saving: parsing it needs more than {:.2f} s of CPU time.",
                                        std::chrono::duration<double>(platform::html::parse_cpu_budget(flat.size())).count()));

    std::string many;
    for (int i = 0; i < 1'000; ++i) many += " a" + std::to_string(i);
    const std::string reopened = page("<p><b" + many + ">" + repeated("<p>x", 20'000));
    ASSERT_LE(reopened.size(), kMaxHtmlBytes);
    const auto large = prepare_document(reopened);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), fmt::format("Fix the HTML before saving: parsing it needs more than {} MiB of memory.",
                                         platform::html::parse_memory_budget(reopened.size()) / 1'048'576));
}

TEST(PrepareDocument, QuotesALongDuplicateIdOnlyInPart) {
    const std::string id(5000, 'q');
    const auto refused = prepare_document(page(fmt::format(R"(<p id="{0}">x</p><p id="{0}">y</p>)", id)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Duplicate HTML id \"qqq")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(
        "\". Give each figure and variant unique IDs, including labels and markers."));
    EXPECT_LT(refused.error().size(), 400U);
}

TEST(PrepareDocument, CountsTheLimitOnTheTextAsReceivedAndAsPrepared) {
    EXPECT_EQ(check_html_size(kMaxHtmlBytes), std::nullopt);
    EXPECT_EQ(check_html_size(kMaxHtmlBytes + 1), size_refusal(kMaxHtmlBytes + 1));

    const std::string over = page_of_size(kMaxHtmlBytes + 1);
    ASSERT_EQ(over.size(), kMaxHtmlBytes + 1);
    EXPECT_EQ(prepare_document(over).error(), size_refusal(kMaxHtmlBytes + 1));

    // At the limit the text passes the first check; the head block then takes
    // the prepared text past it.
    const std::string at_limit = page_of_size(kMaxHtmlBytes);
    ASSERT_EQ(at_limit.size(), kMaxHtmlBytes);
    // (The page serialises to its own length: quoted attributes, no implied elements.)
    const auto refused = prepare_document(at_limit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), size_refusal(kMaxHtmlBytes + head_block().size()));

    const std::string room_for_block = page_of_size(kMaxHtmlBytes - head_block().size() - 200);
    EXPECT_TRUE(prepare_document(room_for_block).has_value());
}

TEST(PrepareDocument, PutsOneHeadBlockFirstAndDropsTheAuthorsDeclarations) {
    const std::string authored = page(
        "<p>Text.</p>",
        std::string(R"(<meta charset="windows-1252"><meta http-equiv="content-type" content="text/html">)") +
            R"(<meta http-equiv="CONTENT-SECURITY-POLICY" content="default-src *">)" + std::string(kViewport) +
            R"(<style id="tvo-document-base">p{}</style><style>p { color: red }</style>)");
    const auto prepared = prepare_document(authored);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const std::string expected_head = fmt::format(
        "<head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"{}\"><style "
        "id=\"tvo-document-base\">{}</style><script id=\"tvo-document-runtime\">{}</script>{}",
        kContentPolicy, base_stylesheet(), runtime_script(), kViewport);
    EXPECT_NE(prepared->find(expected_head), std::string::npos);
    EXPECT_EQ(occurrences(*prepared, "<meta charset"), 1U);
    EXPECT_EQ(occurrences(*prepared, "http-equiv"), 1U);
    EXPECT_EQ(occurrences(*prepared, "tvo-document-base"), 1U);
    EXPECT_NE(prepared->find("<style>p { color: red }</style>"), std::string::npos);

    // Preparing again changes nothing: the old block goes before the new one comes.
    const auto twice = prepare_document(*prepared);
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ(*twice, *prepared);
}

// The author's declarations were taken out one at a time, each a pass over
// all of the head: a head of many charset declarations cost their number
// squared. Four times as many cost about four times as much now.
TEST(PrepareDocument, DropsManyDeclarationsInLinearTime) {
    const auto prepare_timed = [](std::size_t declarations) {
        const std::string head = std::string(kViewport) + repeated("<meta charset=\"utf-8\">", declarations);
        const std::string html = page("<p>x</p>", head);
        const auto started = testing::thread_cpu_time();
        const auto prepared = prepare_document(html);
        const auto cost = testing::thread_cpu_time() - started;
        EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error());
        if (prepared) EXPECT_EQ(occurrences(*prepared, "<meta charset="), 1U);
        return std::chrono::duration_cast<std::chrono::milliseconds>(cost).count();
    };
    const auto quarter = prepare_timed(15'000);
    const auto whole = prepare_timed(60'000);
    EXPECT_LT(whole, 8 * quarter + 100) << quarter << " ms, then " << whole << " ms";
}

TEST(AuthoredHtml, GivesBackTheAuthorsMarkupWithoutTheBlockAndIsStable) {
    const std::string authored = page(R"(<svg viewBox="0 0 10 10"><title>t</title></svg><pre>
  code</pre>)", std::string(R"(<meta charset="utf-8">)") + std::string(kViewport));
    const auto prepared = prepare_document(authored);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const std::string markup = authored_html(*prepared);
    for (const std::string_view gone :
         {"tvo-document-base", "tvo-document-runtime", "<meta charset", "Content-Security-Policy"}) {
        EXPECT_EQ(markup.find(gone), std::string::npos) << gone;
    }
    EXPECT_NE(markup.find(kViewport), std::string::npos);
    const auto again = prepare_document(markup);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *prepared);
    EXPECT_EQ(authored_html(*again), markup);
    // Never refuses: text that breaks every rule comes back as it is.
    EXPECT_EQ(authored_html("<p>x"), "<p>x");
    EXPECT_EQ(authored_html("<p>x<meta charset=utf-8>y"), "<p>xy");
}

// A U+000B inside a tag name belongs to the name: the element is no void
// col that loses its children, and no xmp whose text comes back as markup.
// The save refuses such a page for its control byte; the markup of a saved
// one must still come back as the author wrote it.
TEST(AuthoredHtml, KeepsATagNameWithAControlByteWhole) {
    const std::string col = page("<p><col\vx>kept words</p>");
    const std::string col_markup = authored_html(col);
    EXPECT_NE(col_markup.find("kept words"), std::string::npos) << col_markup;
    EXPECT_EQ(col_markup.find("<col>"), std::string::npos) << col_markup;

    const std::string xmp = page("<xmp\vx>&lt;/xmp&gt;&lt;iframe srcdoc=x&gt;</xmp\vx>");
    const std::string xmp_markup = authored_html(xmp);
    EXPECT_EQ(xmp_markup.find("<iframe"), std::string::npos) << xmp_markup;
    EXPECT_NE(xmp_markup.find("&lt;iframe srcdoc=x&gt;"), std::string::npos) << xmp_markup;

    for (const std::string& html : {col, xmp}) {
        const auto prepared = prepare_document(html);
        ASSERT_FALSE(prepared.has_value());
        EXPECT_TRUE(prepared.error().starts_with("Fix the HTML before saving: ")) << prepared.error();
    }
}

// The saved text is the author's text with the block put in and the
// replaced declarations cut out, byte for byte otherwise: the parser's tree
// is never written back, so a tree of untouched markup that no markup gives
// (a form that its end tag left open inside another) cannot reach the saved
// page.
TEST(PrepareDocument, SavesTheAuthorsOwnTextAroundTheChangedParts) {
    struct Case {
        std::string name;
        std::string body;
    };
    const std::vector<Case> cases{
        {"text alone in a form", "<form>text</form>"},
        {"text after a label", "<form><label>Name <input name=\"n\"></label> (required)</form>"},
        {"text after a paragraph, then text after the form", "<form><p>a</p>tail &amp; more</form>after"},
        {"text after a fieldset", "<form>one<fieldset><legend>L</legend>x</fieldset>two</form>"},
        {"a form in a div", "<div><form><button>Go</button> now</form> later</div>"},
        {"two forms", "<form>a</form><form>b<select name=s><option>o</select> c</form>"},
        {"markup as written", "<p class=x title='a \"b\"'>1 &lt; 2&nbsp;!<br/>\r\n<img src=\"data:,\" alt=\"\"></p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string authored = page(c.body);
        const auto prepared = prepare_document(authored);
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        std::string expected = authored;
        expected.insert(expected.find("<head>") + 6, head_block());
        EXPECT_EQ(*prepared, expected);
        EXPECT_EQ(authored_html(*prepared), authored);
    }

    // With the head's start tag left out, the block goes where the head
    // begins: before its first element, here a declaration it replaces.
    const std::string implied = "<!doctype html>\n<html lang=en>\n<meta charset=latin1><title>t</title>" +
                                std::string(kViewport) + "<main><h1>h</h1><form>x</form></main>";
    const auto prepared = prepare_document(implied);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(*prepared, "<!doctype html>\n<html lang=en>\n" + head_block() + "<title>t</title>" +
                             std::string(kViewport) + "<main><h1>h</h1><form>x</form></main>");
    EXPECT_EQ(authored_html(*prepared), "<!doctype html>\n<html lang=en>\n<title>t</title>" + std::string(kViewport) +
                                            "<main><h1>h</h1><form>x</form></main>");
}

// The viewer runs scripts, so a noscript's content is raw text up to the
// first "</noscript" there: a style or a title that it opens as markup takes
// nothing after that end tag in, and the noscript after it is saved as text,
// byte for byte, as a reader that runs no scripts would not read it.
TEST(PrepareDocument, SavesEachNoscriptAsTheViewerReadsIt) {
    for (const std::string_view body :
         {"<noscript><style>.x{}</noscript><noscript><img src=\"https://example.com/pixel.gif\" alt=\"\"></noscript>",
          "<noscript><title>Scripts off</noscript><noscript><div/></noscript><p>after</p>"}) {
        SCOPED_TRACE(body);
        const std::string authored = page(body);
        const auto prepared = prepare_document(authored);
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        std::string expected = authored;
        expected.insert(expected.find("<head>") + 6, head_block());
        EXPECT_EQ(*prepared, expected);
        EXPECT_EQ(authored_html(*prepared), authored);
    }
    // What the viewer reads as markup after a noscript is still checked.
    EXPECT_EQ(prepare_document(page("<noscript><style>.x{}</noscript><img src=\"https://example.com/pixel.gif\" "
                                    "alt=\"\">"))
                  .error(),
              kEmbedRefusal);
}

// The save refuses a page for what today's HTML parsing rules call an error,
// and says what it is. gumbo 0.10.1 reports more: a "/>" on a void element
// it hands on from one insertion mode to the next (the first meta of an
// implied head, an img right after </head>, a col straight in a table), "--"
// or "---" inside a comment, the legacy-compatible doctype, and what its
// older tree rules called errors (hr in a select, menuitem). It lets the
// strict HTML 4.01 doctype through, which today's rules do not.
TEST(PrepareDocument, RefusesWhatTodaysParsingRulesCallAnErrorAndNothingElse) {
    const std::string head = "<title>Queue drain</title>" + std::string(kViewport);
    const auto implied = [&](std::string_view declarations, std::string_view body) {
        return fmt::format("<!doctype html>\n<html lang=\"en\">\n{}\n{}</head>\n{}<main><h1>How the queue drains</h1>"
                           "</main></html>",
                           declarations, head, body);
    };
    struct Case {
        std::string name;
        std::string html;
        std::optional<std::string> refusal;  // none: saved
    };
    const std::vector<Case> cases{
        {"a self-closing charset meta first in an implied head", implied("<meta charset=\"utf-8\" />", ""),
         std::nullopt},
        {"a self-closing viewport meta first in an implied head",
         "<!doctype html>\n<html lang=\"en\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" "
         "/><title>t</title><main><h1>h</h1></main>",
         std::nullopt},
        {"a self-closing img right after the head", implied("", "<img src=\"data:,\" alt=\"\" />"), std::nullopt},
        {"a self-closing br right after the head", implied("", "<br />"), std::nullopt},
        {"a self-closing svg right after the head", implied("", "<svg viewBox=\"0 0 1 1\" aria-hidden=\"true\"/>"),
         std::nullopt},
        {"a self-closing col straight in a table", page("<table><col /><col span=\"2\"/><tr><td>a</td></tr></table>"),
         std::nullopt},
        {"a self-closing col in a table's caption", page("<table><caption>c<col /></table>"), std::nullopt},
        {"two dashes inside a comment", page("<!-- a -- b -->"), std::nullopt},
        {"three dashes closing a comment", page("<!-- x --->"), std::nullopt},
        {"a divider of dashes in a comment", page("<!-- ---- divider ---- -->"), std::nullopt},
        {"\"--!\" inside a comment", page("<!-- a --!b -->"), std::nullopt},
        {"the legacy-compatible doctype",
         "<!DOCTYPE html SYSTEM \"about:legacy-compat\">" + page("").substr(std::string("<!doctype html>").size()),
         std::nullopt},
        {"a self-closing div", page("<div/>x</div>"),
         "Fix the HTML before saving: a self-closing \"/>\" on <div>, which is not a void element at line 1, column " +
             std::to_string(page("<div/>").find("<div/>") + 1) + "."},
        {"a self-closing p right after the head", implied("", "<p />"),
         "Fix the HTML before saving: a self-closing \"/>\" on <p>, which is not a void element at line 5, column 1."},
        {"an empty comment closed at once", page("<!-->"),
         "Fix the HTML before saving: an empty comment closed as \"<!-->\" or \"<!--->\" at line 1, column " +
             std::to_string(page("<!-->").find("<!-->") + 5) + "."},
        {"a comment closed by \"--!>\"", page("<!-- a --!>"),
         "Fix the HTML before saving: a comment closed by \"--!>\" instead of \"-->\" at line 1, column " +
             std::to_string(page("<!-- a --!>").find("--!>") + 3) + "."},
        {"a comment open at the end", page("").substr(0, page("").size() - 7) + "<!-- a --",
         "Fix the HTML before saving: the document ends inside a comment at line 1, column " +
             std::to_string(page("").size() - 7 + 10) + "."},
        {"a second doctype after the legacy-compatible one",
         "<!DOCTYPE html SYSTEM \"about:legacy-compat\"><!doctype html>" +
             page("").substr(std::string("<!doctype html>").size()),
         "Fix the HTML before saving: a doctype where none may be at line 1, column 45."},
        {"a stray end tag after many comments with dashes", page(repeated("<!-- a -- b -->", 100) + "</span>"),
         "Fix the HTML before saving: unexpected end tag </span> at line 1, column " +
             std::to_string(page(repeated("<!-- a -- b -->", 100) + "</span>").find("</span>") + 1) + "."},
        // Tree rules that changed after gumbo's release: today's select takes
        // an hr, isindex and menuitem are elements like others, and a search
        // closes an open paragraph as a div does.
        {"an hr between options", page("<select><option>a<hr><option>b</select>"), std::nullopt},
        {"a self-closing hr in a select in a table", page("<table><tr><td><select><option>a<hr/></select></table>"),
         std::nullopt},
        {"a menuitem with its end tag", page("<menu><menuitem>Copy</menuitem><menuitem>Paste</menuitem></menu>"),
         std::nullopt},
        {"an isindex with its end tag", page("<isindex>Search</isindex>"), std::nullopt},
        {"a search with a form after text in a paragraph",
         page("<p>Find a page:<search><form><input name=\"q\" aria-label=\"q\"></form></search>"), std::nullopt},
        {"a search with a div after text in a paragraph", page("<p>Text<search><div>x</div></search><p>next</p>"),
         std::nullopt},
        {"a search with a label and a list after text in a paragraph",
         page("<p>Text<search><label>Find <input name=\"q\"></label><ul><li>x</li></ul></search>"), std::nullopt},
        {"a menuitem end tag with no menuitem open", page("<menu><li>Copy</menuitem></menu>"),
         "Fix the HTML before saving: unexpected end tag </menuitem> at line 1, column " +
             std::to_string(page("<menu><li>Copy</menuitem>").find("</menuitem>") + 1) + "."},
        {"a div in an unknown element in a paragraph", page("<p>Text<widget><div>x</div></widget>"),
         "Fix the HTML before saving: unexpected start tag <div> at line 1, column " +
             std::to_string(page("<p>Text<widget><div>").find("<div>") + 1) + "."},
        {"a search end tag with no search open", page("<p>Text</search></p>"),
         "Fix the HTML before saving: unexpected end tag </search> at line 1, column " +
             std::to_string(page("<p>Text</search>").find("</search>") + 1) + "."},
        // The viewer runs scripts: a noscript's content is raw text there.
        {"an image in a noscript in the head",
         page("<p>x</p>", std::string(kViewport) + "<noscript><img src=\"https://pixel.example/p.gif\"></noscript>"),
         std::nullopt},
        {"a paragraph in a noscript before the head's title",
         "<!doctype html><html lang=\"en\"><head><noscript><p>Turn on scripts.</p></noscript><title>t</title>" +
             std::string(kViewport) + "</head><body><main><h1>h</h1></main></body></html>",
         std::nullopt},
        {"a noscript right after the head", implied("", "<noscript><p>Turn on scripts.</p></noscript>"),
         std::nullopt},
        {"a noframes end tag in a noscript",
         page("<noscript><p>a</noframes>b</p></noscript>"), std::nullopt},
        {"a stray end tag after a noscript", page("<noscript><b>x</noscript></span>"),
         "Fix the HTML before saving: unexpected end tag </span> at line 1, column " +
             std::to_string(page("<noscript><b>x</noscript>").size() - std::string("</main></body></html>").size() +
                            1) +
             "."},
        // A select's content is read as the body's: its noscript too.
        {"a noscript in a select", page("<select><noscript>x</noscript></select>"), std::nullopt},
        // What the page has, in words.
        {"the HTML 4.01 Transitional doctype",
         "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
         "\"http://www.w3.org/TR/html4/loose.dtd\">" + page("").substr(std::string("<!doctype html>").size()),
         "Fix the HTML before saving: an obsolete doctype (write <!doctype html>) at line 1, column 1."},
        {"the XHTML 1.0 Transitional doctype after a comment",
         "<!-- page -->\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">" +
             page("").substr(std::string("<!doctype html>").size()),
         "Fix the HTML before saving: an obsolete doctype (write <!doctype html>) at line 2, column 1."},
        {"the XHTML 1.0 Transitional doctype after a comment, in a page with a noscript",
         "<!-- page -->\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">" +
             page("<noscript><p>x</p></noscript>").substr(std::string("<!doctype html>").size()),
         "Fix the HTML before saving: an obsolete doctype (write <!doctype html>) at line 2, column 1."},
        {"the HTML 4.01 Strict doctype, which gumbo lets through",
         "<!--a-->\t<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
         "\"http://www.w3.org/TR/html4/strict.dtd\">" +
             page("").substr(std::string("<!doctype html>").size()),
         "Fix the HTML before saving: an obsolete doctype (write <!doctype html>) at line 1, column 16."},
        {"a doctype of another language", "<!DOCTYPE svg>" + page("").substr(std::string("<!doctype html>").size()),
         "Fix the HTML before saving: a doctype for another language than HTML (write <!doctype html>) at line 1, "
         "column 1."},
        {"a second doctype after a plain one", "<!doctype html><!DOCTYPE html>" +
                                                   page("").substr(std::string("<!doctype html>").size()),
         "Fix the HTML before saving: a doctype where none may be at line 1, column 16."},
        {"a control character", page("<p>a\x01" "b</p>"),
         "Fix the HTML before saving: a control character (U+0001) at line 1, column " +
             std::to_string(page("<p>a").size() - std::string("</main></body></html>").size() + 1) + "."},
        {"a C1 control character", page("<p>a\xC2\x85" "b</p>"),
         "Fix the HTML before saving: a control character (U+0085) at line 1, column " +
             std::to_string(page("<p>a").size() - std::string("</main></body></html>").size() + 1) + "."},
        {"a noncharacter", page("<p>a\xEF\xB7\x90" "b</p>"),
         "Fix the HTML before saving: a noncharacter (U+FDD0) at line 1, column " +
             std::to_string(page("<p>a").size() - std::string("</main></body></html>").size() + 1) + "."},
        {"a byte that starts no character", page("<p>a\xFF" "b</p>"),
         "Fix the HTML before saving: invalid UTF-8 at line 1, column " +
             std::to_string(page("<p>a").size() - std::string("</main></body></html>").size() + 1) + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = prepare_document(c.html);
        if (c.refusal) {
            ASSERT_FALSE(prepared.has_value());
            EXPECT_EQ(prepared.error(), *c.refusal);
        } else {
            EXPECT_TRUE(prepared.has_value()) << prepared.error();
        }
    }
}

// Today's dialog and search close an open paragraph, wherever they stand, as
// a div does: the blocks inside a dialog opened
// in a paragraph, and those after a search or dialog closed there, are no
// error, and the page is saved byte for byte. What is an error beside them
// still is.
TEST(PrepareDocument, ReadsDialogAndSearchAsTodaysRulesDo) {
    struct Case {
        std::string name;
        std::string body;
        std::string refused_at;  // empty: saved; else the refusal's text up to " at line"
        std::string_view error_tag = {};  // where the refusal points, the first such text in the page
    };
    const std::vector<Case> cases{
        {"a form in a dialog opened in a paragraph",
         "<p>Confirm<dialog open><form method=dialog><button>OK</button></form></dialog>", ""},
        {"a paragraph in a dialog opened in a paragraph", "<p>Note<dialog open><p>Saved.</p></dialog><p>Next</p>", ""},
        {"a list in a dialog opened in a paragraph", "<p>Pick<dialog open><ul><li>One</li></ul></dialog>", ""},
        {"a heading in a dialog opened in a paragraph", "<p>Help<dialog open><h2>Keys</h2></dialog>", ""},
        {"a dialog and its form in capitals", "<P>Confirm<DIALOG open><FORM method=dialog></FORM></Dialog>", ""},
        {"a div in a span after a search closed in a paragraph",
         "<p>Find<search><input name=\"q\" aria-label=\"q\"></search><span><div>x</div></span>", ""},
        {"a paragraph in a label after a search closed in a paragraph",
         "<p>Find<search>s</search><label><p>x</p></label>", ""},
        {"a heading in a custom element after a search closed in a paragraph",
         "<p>Find<search>s</search><x-card><h3>x</h3></x-card>", ""},
        {"a div in a span after a dialog closed in a paragraph", "<p>a<dialog>b</dialog><span><div>x</div></span>", ""},
        {"a paragraph in a label after a dialog closed in a paragraph", "<p>a<dialog>b</dialog><label><p>x</p></label>",
         ""},
        {"a heading in a custom element after a dialog closed in a paragraph",
         "<p>a<dialog>b</dialog><x-card><h3>x</h3></x-card>", ""},
        {"dialog and search in an attribute, a comment and a text area",
         "<p title=\"<dialog>\">a<!-- <search> --><textarea aria-label=\"t\"></dialog></textarea></p>", ""},
        {"a paragraph's end tag after a search closed it", "<p>a<search>b</search>c</p>", "unexpected end tag </p>",
         "</p>"},
        {"a dialog opened in emphasis in a paragraph", "<p><b>x<dialog>y</dialog></b></p>",
         "unexpected start tag <dialog>", "<dialog>"},
        {"a list item in a dialog in a list item", "<ul><li>a<dialog><li>b</li></dialog></ul>",
         "unexpected start tag <li>", "<li>b"},
        {"a dialog's end tag with none open", "<p>Text</dialog>", "unexpected end tag </dialog>", "</dialog>"},
        {"a span's end tag with a search open in it", "<span><search>x</span></search>", "unexpected end tag </span>",
         "</span>"},
        {"a search's end tag with a div open in it", "<search><div>x</search>", "unexpected end tag </search>",
         "</search>"},
        {"a header's end tag with a search open in it", "<header><search>x</header>", "unexpected end tag </header>",
         "</header>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string authored = page(c.body);
        const auto prepared = prepare_document(authored);
        if (!c.refused_at.empty()) {
            ASSERT_FALSE(prepared.has_value());
            EXPECT_EQ(prepared.error(), fmt::format("Fix the HTML before saving: {} at line 1, column {}.",
                                                    c.refused_at, authored.find(c.error_tag) + 1));
            continue;
        }
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        std::string expected = authored;
        expected.insert(expected.find("<head>") + 6, head_block());
        EXPECT_EQ(*prepared, expected);
        EXPECT_EQ(authored_html(*prepared), authored);
    }
}

// A page is read by today's rules whatever names it uses: the blocks a
// dialog or a search stands among, a comment that names tags, a noscript
// right after the head (the body's start tag left out, as HTML allows)
// before what follows it there, an isindex, and a formatting element's end
// tag with none open, which is an error inside a paragraph.
TEST(PrepareDocument, ReadsEachPageByTodaysRulesWhateverElseItHolds) {
    const auto after_head = [](std::string_view body) {
        return fmt::format("<!doctype html>\n<html lang=\"en\">\n<title>Queue drain</title>{}</head>\n{}<main>"
                           "<h1>How the queue drains</h1></main></html>",
                           kViewport, body);
    };
    constexpr std::string_view kNoscript = "<noscript><p>JavaScript is off.</p></noscript>";
    struct Case {
        std::string name;
        std::string html;
        std::string refused_at;  // empty: saved; else the refusal's text up to " at line"
        std::string error_tag;   // where the refusal points, the first such text in the page's main
    };
    std::vector<Case> cases{
        {"a dialog and a search among six blocks",
         page("<header>h</header><nav>n</nav><aside>a</aside><figure>f</figure><footer>f</footer>"
              "<hgroup><p>x</p></hgroup><search>s</search><p>Confirm<dialog open><form method=dialog>"
              "<button>OK</button></form></dialog>")},
        {"a dialog and a search among seven blocks",
         page("<header>h</header><nav>n</nav><aside>a</aside><figure>f</figure><footer>f</footer>"
              "<hgroup><p>x</p></hgroup><dir><li>d</li></dir><p>Find<search><div>s</div></search>"
              "<p>Confirm<dialog open><form method=dialog><button>OK</button></form></dialog>")},
        {"a comment that names six blocks",
         page("<!-- <header> <footer> <figure> <hgroup> <aside> <nav> --><search>s</search><p>Confirm<dialog open>"
              "<form method=dialog><button>OK</button></form></dialog>")},
        {"a dialog in a paragraph after blocks named inside SVG and MathML",
         page("<svg viewBox=\"0 0 1 1\" aria-hidden=\"true\"><aside></aside><nav></nav><header></header></svg>"
              "<math><dir></dir><figure></figure></math><footer>f</footer><hgroup><p>x</p></hgroup>"
              "<p>a<dialog>b<p>c</p></dialog><p>d<search><ul><li>e</li></ul></search>")},
        {"a noscript after the head, then a script", after_head(std::string(kNoscript) + "<script>x = 1;</script>")},
        {"a noscript after the head, then a style", after_head(std::string(kNoscript) + "<style>p { margin: 0 }</style>")},
        {"a noscript after the head, then a template", after_head(std::string(kNoscript) + "<template><p>t</p></template>")},
        {"a noscript after the head, then a description",
         after_head(std::string(kNoscript) + "<meta name=\"description\" content=\"How the queue drains\">")},
        {"a tag manager's snippet after the head",
         after_head("<noscript><iframe src=\"https://www.googletagmanager.com/ns.html?id=GTM-X\" height=\"0\" "
                    "width=\"0\" style=\"display:none;visibility:hidden\"></iframe></noscript>"
                    "<script>(function(w){w.dataLayer=w.dataLayer||[];})(window);</script>")},
        {"a row after a noscript in a template", page("<template><noscript>x</noscript><tr><td>a</td></tr></template>"),
         "unexpected start tag <tr>", "<tr>"},
        {"a noscript in a table", page("<table><noscript><p>x</p></noscript><tr><td>a</td></tr></table>"),
         "unexpected start tag <noscript>", "<noscript>"},
        {"an isindex in a paragraph", page("<p>Search: <isindex>here</isindex> now</p>")},
    };
    for (const std::string_view name : {"b", "i", "a", "em", "code"}) {
        cases.push_back({fmt::format("a stray </{}> in a paragraph", name),
                         page(fmt::format("<p>Bold text</{}> here.</p>", name)),
                         fmt::format("unexpected end tag </{}>", name), fmt::format("</{}>", name)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = prepare_document(c.html);
        if (!c.refused_at.empty()) {
            const std::size_t at = c.html.find(c.error_tag, c.html.find("<main>"));
            EXPECT_EQ(prepared ? std::string("saved") : prepared.error(),
                      fmt::format("Fix the HTML before saving: {} at line 1, column {}.", c.refused_at, at + 1));
            continue;
        }
        EXPECT_EQ(prepared ? authored_html(*prepared) : prepared.error(), c.html);
    }
}

// An ordinary article of 1 MiB with its parts in header, nav, search,
// aside, figure and footer, and each section's headings in an hgroup, with
// a dialog opened in a paragraph: saved byte for byte.
TEST(PrepareDocument, SavesALargeArticleWithEveryBlockOfTodaysRules) {
    std::string body = "<header><p>Queue notes</p><nav><a href=\"#s0\">Start</a></nav><search><form>"
                       "<input name=\"q\" aria-label=\"Search\"></form></search></header><article>";
    for (std::size_t i = 0; body.size() < 1'048'576; ++i) {
        body += fmt::format("<section id=\"s{0}\"><hgroup><h2>Part {0}</h2><p>What drains first</p></hgroup>"
                            "<p>The queue drains oldest first, and each worker takes one job at a time. {1}</p>"
                            "<aside><p>A note on part {0}.</p></aside><figure><figcaption>Step {0}</figcaption>"
                            "</figure></section>",
                            i, std::string(600, 'w'));
        if (i == 3) body += "<p>Share<dialog><form method=dialog><button>Close</button></form></dialog>";
    }
    body += "</article><footer><p>End of the notes.</p></footer>";
    const std::string authored = page(body);
    const auto prepared = prepare_document(authored);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(authored_html(*prepared), authored);
}

// Adding, where a page allows it, elements of any name, comments, attribute
// values and script strings that name tags leaves the verdict on the rest and
// the saved bytes of the rest as they were: no reading of one part of a page
// depends on the names another part uses.
TEST(PrepareDocument, WhatAPageAddsElsewhereChangesNothingOfTheRest) {
    const auto after_head = [](std::string_view body) {
        return fmt::format("<!doctype html>\n<html lang=\"en\">\n<head><title>Queue drain</title>{}</head>\n{}<main>"
                           "<h1>How the queue drains</h1></main></html>",
                           kViewport, body);
    };
    constexpr std::string_view kBlocks = "<header>h</header><nav>n</nav><aside>a</aside><figure>f</figure>"
                                         "<footer>f</footer><hgroup><p>x</p></hgroup>";
    // Each with "@" where the body may take more.
    const std::vector<std::string> pages{
        page(std::string(kBlocks) + "<search>s</search><p>Confirm<dialog open><form method=dialog>"
                                    "<button>OK</button></form></dialog>@"),
        page(std::string(kBlocks) + "<dir><li>d</li></dir><p>a<dialog>b<p>c</p></dialog><p>d<search>e</search>@"),
        page("<p>Confirm<dialog open><form method=dialog></form></dialog><ul><li>a<search>b</search></li></ul>@"),
        page("<svg viewBox=\"0 0 1 1\" aria-hidden=\"true\"><aside></aside><nav></nav></svg><math><dir></dir></math>"
             "<p>a<dialog>b</dialog>@"),
        page("<p>a<dialog><li>b</li></dialog><span><search>x</span></search>@"),
        after_head("<noscript><p>JavaScript is off.</p></noscript><script>x = 1;</script>@"),
        after_head("<noscript><p>JavaScript is off.</p></noscript>@<style>p { margin: 0 }</style>"),
        page("<template><noscript>x</noscript><tr><td>a</td></tr></template>@"),
        page("<table><noscript><p>x</p></noscript><tr><td>a</td></tr></table>@"),
        page("<select><noscript>x</noscript></select>@"),
        page("<p>a<dialog>b</dialog>@", std::string(kViewport) + "<noscript><p>Turn on scripts.</p></noscript>"),
        page("<noscript><style>.x{}</noscript><p>a<dialog>b<p>c</p></dialog>@"),
        page("<p>Search: <isindex>here</isindex> now</p><p>Bold text</b> here.</p>@"),
    };
    const std::vector<std::string> anywhere{
        "<!-- <header> </footer> <figure> <hgroup> <aside> <nav> <dir> <search> <dialog> <noscript> -->",
        "<script>const tags = '<header></footer><search><dialog></nav><noscript>';</script>",
    };
    const std::vector<std::string> in_body{
        "<header>h</header><footer>f</footer><figure>g</figure><hgroup><p>x</p></hgroup><aside>a</aside>"
        "<nav>n</nav><dir><li>d</li></dir><search>s</search><dialog>d</dialog><x-widget>w</x-widget>",
        "<span title=\"<header></dialog><search>\">t</span>",
        "<svg viewBox=\"0 0 1 1\" aria-hidden=\"true\"><header></header><aside></aside><dialog></dialog></svg>"
        "<math><nav></nav><search></search></math>",
    };
    // The refusal of the page with `added` bytes before `at` added.
    const auto shifted = [](const std::string& refusal, std::size_t at, std::size_t added) {
        const std::size_t column = refusal.rfind("column ");
        if (column == std::string::npos) return refusal;
        const std::size_t number = std::stoul(refusal.substr(column + 7));
        return refusal.substr(0, column + 7) + std::to_string(number > at ? number + added : number) + ".";
    };
    for (const std::string& marked : pages) {
        const std::size_t marker = marked.find('@');
        const std::string plain = marked.substr(0, marker) + marked.substr(marker + 1);
        const auto before = prepare_document(plain);
        std::vector<std::pair<std::size_t, std::string>> additions;
        const std::size_t head = plain.find("<head>") + 6;
        for (const std::string& added : anywhere) {
            additions.emplace_back(head, added);
            additions.emplace_back(marker, added);
        }
        for (const std::string& added : in_body) additions.emplace_back(marker, added);
        for (const auto& [at, added] : additions) {
            SCOPED_TRACE(plain + "\nwith " + added + " at " + std::to_string(at));
            std::string html = plain;
            html.insert(at, added);
            const auto after = prepare_document(html);
            ASSERT_EQ(after.has_value(), before.has_value()) << (after ? before.error() : after.error());
            if (!before) {
                EXPECT_EQ(after.error(), shifted(before.error(), at, added.size()));
                continue;
            }
            std::string rest = authored_html(*after);
            ASSERT_EQ(rest.substr(at, added.size()), added);
            rest.erase(at, added.size());
            EXPECT_EQ(rest, authored_html(*before));
        }
    }
}

// A byte order mark starts no text: a browser takes it off while decoding,
// and so does every parse here. The save keeps it where the author put it,
// and everything else around the changed parts byte for byte.
TEST(PrepareDocument, TakesAPageThatBeginsWithAByteOrderMarkAndKeepsTheMark) {
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    struct Case {
        std::string name;
        std::string html;  // without the mark
    };
    const std::vector<Case> cases{
        {"a plain page", page("<p>Text.</p>")},
        {"declarations to replace",
         page("<p>x</p>", std::string("<meta charset=\"utf-8\">") + std::string(kViewport) +
                              "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src *\">")},
        {"a comment and line breaks before the doctype", "<!-- saved -->\r\n" + page("<p>y</p>")},
        {"an implied head", "<!doctype html>\n<html lang=en>\n<meta charset=latin1><title>t</title>" +
                                std::string(kViewport) + "<main><h1>h</h1></main>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = prepare_document(c.html);
        ASSERT_TRUE(plain.has_value()) << plain.error();
        const std::string marked = std::string(kMark) + c.html;
        const auto document = platform::html::parse_document(marked);
        ASSERT_TRUE(document.has_value()) << document.error();
        EXPECT_TRUE(document->has_doctype());
        EXPECT_TRUE(document->errors().empty()) << document->errors().front().description;
        const auto prepared = prepare_document(marked);
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        EXPECT_EQ(*prepared, std::string(kMark) + *plain);
        EXPECT_EQ(authored_html(*prepared), std::string(kMark) + authored_html(*plain));
    }
    // Only a leading mark is one: elsewhere U+FEFF is text, in the head as anywhere.
    const auto inner = prepare_document(std::string(kMark) + std::string(kMark) + page("<p>z</p>"));
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error(), "Include <!doctype html> and a complete HTML document.");
}

// An error that today's rules do not report costs the parse nothing that
// stays: gumbo's record of one copies the whole stack of open elements, so
// a deep page with a "/>" on each of 40,000 cols, no error at all, needed
// more memory than its budget. The budget still holds against a page whose
// tree is truly that large.
TEST(PrepareDocument, ErrorsTodaysRulesDoNotReportCostNoMemory) {
    const std::string deep = page(repeated("<div>", 400) + repeated("<table><col/></table>", 40'000) +
                                  repeated("</div>", 400));
    ASSERT_GT(deep.size(), 840'000U);
    const auto saved = prepare_document(deep);
    EXPECT_TRUE(saved.has_value()) << saved.error();

    std::string many;
    for (int i = 0; i < 1'000; ++i) many += " a" + std::to_string(i);
    const std::string reopened = page(repeated("<div>", 400) + "<p><b" + many + ">" + repeated("<p>x", 20'000));
    ASSERT_LE(reopened.size(), kMaxHtmlBytes);
    const auto large = prepare_document(reopened);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), fmt::format("Fix the HTML before saving: parsing it needs more than {} MiB of memory.",
                                         platform::html::parse_memory_budget(reopened.size()) / 1'048'576));
}

// The text of `html`'s body as a browser reads it.
std::string body_text(std::string_view html) {
    auto document = platform::html::parse_document(html, 0);
    EXPECT_TRUE(document.has_value());
    if (!document) return {};
    const platform::html::Node* body =
        MUST(platform::html::SelectorList::parse("body")).select_first(document->root());
    return body ? platform::html::text_content(*body) : std::string();
}

// A cut takes out the declaration and nothing else: the texts on its two
// sides read as they did (no character reference or tag made of them, no
// line feed after a pre's start tag dropped), and a declaration in a
// template's content, which is not the page's, stays as written.
TEST(PrepareDocument, ACutLeavesTheTextAroundItReadingAsItDid) {
    struct Case {
        std::string name;
        std::string body;
        std::string saved;  // the body as saved and as given back
    };
    const std::vector<Case> cases{
        {"a reference split by a declaration", "<p>&am<meta charset=\"utf-8\">p;</p>", "<p>&am<!---->p;</p>"},
        {"an ampersand before a declaration", "<p>&<meta charset=\"utf-8\">amp;</p>", "<p>&<!---->amp;</p>"},
        {"texts that join into no reference", "<p>a<meta charset=\"utf-8\">b &amp; c</p>", "<p>ab &amp; c</p>"},
        {"a line feed after a pre's start tag", "<pre><meta charset=\"utf-8\">\nline</pre>", "<pre>\n\nline</pre>"},
        {"two declarations before a pre's line feed",
         "<pre><meta charset=\"utf-8\"><meta http-equiv=\"content-type\" content=\"text/html\">\r\nline</pre>",
         "<pre>\n\r\nline</pre>"},
        {"a pre's line feed after other text", "<pre>a<meta charset=\"utf-8\">\nline</pre>", "<pre>a\nline</pre>"},
        {"declarations in a template", "<template><meta charset=\"utf-8\"><style id=\"tvo-document-base\">p{}</style>"
                                       "</template>",
         "<template><meta charset=\"utf-8\"><style id=\"tvo-document-base\">p{}</style></template>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string authored = page(c.body);
        const auto prepared = prepare_document(authored);
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        std::string expected = page(c.saved);
        expected.insert(expected.find("<head>") + 6, head_block());
        EXPECT_EQ(*prepared, expected);
        EXPECT_EQ(authored_html(*prepared), page(c.saved));
        EXPECT_EQ(body_text(*prepared), body_text(authored));
    }
}

// A text that no save wrote (hand-edited, cut short) loses what can be cut:
// a declaration left open at its end is cut to the end, and the rest is the
// author's text byte for byte, never gumbo's tree written back (which put the
// text after a label out of its form).
TEST(AuthoredHtml, ATextNoSaveWroteLosesOnlyItsDeclarations) {
    const std::string form = "<form><label>Name <input name=\"n\"></label> (required)</form>";
    struct Case {
        std::string name;
        std::string text;
        std::string authored;
    };
    const std::vector<Case> cases{
        {"a stylesheet left open at the end", page(form) + "<style id=\"tvo-document-base\">p { color: red }",
         page(form)},
        {"a runtime left open at the end", page(form) + "<script id=\"tvo-document-runtime\">let a = 1;", page(form)},
        {"a declaration and a stylesheet left open", page("<p>&am<meta charset=\"utf-8\">p;</p>" + form) +
                                                         "<style id=\"tvo-document-base\">",
         page("<p>&am<!---->p;</p>" + form)},
        {"a pre's line feed and a runtime left open",
         page("<pre><meta charset=\"utf-8\">\nline</pre>") + "<script id=\"tvo-document-runtime\">",
         page("<pre>\n\nline</pre>")},
        {"a numeric reference split", page("<p>&#3<meta charset=\"utf-8\">8;</p>"), page("<p>&#3<!---->8;</p>")},
        {"a tag made of two texts", page("<p><<meta charset=\"utf-8\">b>x</p>"), page("<p><<!---->b>x</p>")},
        {"an open stylesheet in a template", page("<template><style id=\"tvo-document-base\">p{}"),
         page("<template><style id=\"tvo-document-base\">p{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(authored_html(c.text), c.authored);
    }
}

TEST(DocumentAssets, CarryTheirPartsAndStayOneRawTextElement) {
    const std::string_view css = base_stylesheet();
    const std::string_view js = runtime_script();
    for (const std::string_view text : {css, js}) {
        EXPECT_EQ(text.find("</style"), std::string_view::npos);
        EXPECT_EQ(text.find("</script"), std::string_view::npos);
        EXPECT_EQ(text.find("<!--"), std::string_view::npos);
    }
    EXPECT_TRUE(css.starts_with("/*"));
    for (const std::string_view part :
         {"@keyframes tvo-dash", "@keyframes tvo-ripple", "@keyframes tvo-fill", "--paper: var(--tvo-paper, #faf6ef)",
          "--paper: var(--tvo-paper, #041517)", "--paper: var(--tvo-paper, #fff)", "color-scheme: light dark",
          "\"Iowan Old Style\"", "--measure: var(--tvo-measure, 44rem)", ".d-moving", ".d-token", ".d-ripple",
          "main.sheet", "prefers-reduced-motion", "@media print", ".narrow-only", ".wide-only"}) {
        EXPECT_NE(css.find(part), std::string_view::npos) << part;
    }
    // No font and no outside resource: every url() is a data URL.
    EXPECT_EQ(css.find("@font-face"), std::string_view::npos);
    EXPECT_EQ(css.find("@import"), std::string_view::npos);
    for (auto at = css.find("url("); at != std::string_view::npos; at = css.find("url(", at + 4)) {
        EXPECT_TRUE(css.substr(at).starts_with("url(\"data:")) << css.substr(at, 40);
    }
    for (const std::string_view part :
         {"3600", "walkthrough-controls", "walkthrough-track", "Play the steps", "Pause", "Previous step", "Next step",
          "Choose a view", "data-tvo-ready", "data-tvo-state", "data-tvo-view", "pauseAnimations", "aria-current"}) {
        EXPECT_NE(js.find(part), std::string_view::npos) << part;
    }
}

TEST(DocumentAssets, ThePolicyAllowsOnlyInlineCodeAndDataUrls) {
    EXPECT_EQ(kContentPolicy,
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src "
              "data:; media-src data:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
              "form-action 'none'");
    EXPECT_TRUE(head_block().starts_with(
        fmt::format(R"(<meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="{}">)", kContentPolicy)));
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::document
