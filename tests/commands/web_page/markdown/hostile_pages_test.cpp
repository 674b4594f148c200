// Pages made to exhaust the link preview: deep nesting, tables and quotes
// that multiply their text, emphasis the parser would reopen without end,
// and thousands of images. Each must come out bounded, in time measured
// here with bounds that a sanitized build on a loaded machine keeps easily
// and the unbounded conversion misses by far (or did not survive at all).
#include "commands/web_page/markdown/content.hpp"
#include "commands/web_page/markdown/html.hpp"
#include "commands/web_page/markdown/html_to_markdown.hpp"
#include "platform/html/nesting.hpp"
#include "platform/html/parse_budget.hpp"
#include "platform/html/tag_soup.hpp"
#include "support/cpu_time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tovalo::commands::web_page::markdown {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostileBase = "https://pages.test/a/b.html";

std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.append(unit);
    return out;
}

struct Converted {
    std::string markdown;
    // The thread's CPU time, which a busy machine does not stretch.
    std::chrono::nanoseconds elapsed;
};

Converted convert(const std::string& html) {
    const auto started = testing::thread_cpu_time();
    std::string markdown = html_to_markdown(html, kHostileBase);
    return {std::move(markdown), testing::thread_cpu_time() - started};
}

// A page four times the size costs well under the sixteen times of a
// quadratic walk; the CPU times come from the same run, so a slow or busy
// machine stretches both alike (the constant leaves room for noise on small costs).
void expect_about_linear(std::chrono::nanoseconds quarter, std::chrono::nanoseconds whole, std::string_view what) {
    EXPECT_LT(whole, 8 * quarter + std::chrono::milliseconds(100))
        << what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(quarter).count() << " ms for a quarter, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms for the whole";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const std::string kFlattenedNote = "_Elements nested deeper than 512 levels in this page are shown flattened._";

// Runs `work` on a thread of its own whose stack holds `bytes`.
template <class F>
void on_stack_of(std::size_t bytes, F& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            (*static_cast<F*>(argument))();
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
}

// Ten thousand levels of one element overflowed the converter's stack, and
// its walk, bounded to 768 levels, still took more than 2 MiB of stack in
// this build. The walk keeps its open elements on the heap now: the whole
// conversion fits a stack of 256 KiB, a 32nd of what a thread gets by default.
TEST(HostilePages, DeepNestingIsFlattenedAndConverted) {
    struct Case {
        const char* name;
        const char* open;
        const char* close;
        const char* shown; // the text as it comes out
        bool flattened = true;
    };
    const Case cases[] = {
        {"div", "<div>", "</div>", "deep text"},
        {"b", "<b>", "</b>", "deep text"},
        {"span", "<span>", "</span>", "deep text"},
        {"em", "<em>", "</em>", "deep text"},
        // A link closes the link before it.
        {"link", "<a href=\"/x\">", "</a>", "[deep text](https://pages.test/x)", false},
        {"blockquote", "<blockquote>", "</blockquote>", "> deep text"},
        {"table", "<table><tr><td>", "</td></tr></table>", "deep text"},
        {"list", "<ul><li>", "</li></ul>", "deep text"},
        {"list of emphasis", "<ol><li><b>", "</b></li></ol>", "deep text"},
        {"code", "<code>", "</code>", "`deep text`"},
    };
    auto convert_all = [&cases] {
        for (const auto& c : cases) {
            const auto page = [&c](std::size_t levels) {
                return repeated(c.open, levels) + "deep text" + repeated(c.close, levels) + "<p>after</p>";
            };
            const std::string html = page(10'000);
            const auto quarter = convert(page(2'500)).elapsed;
            const auto [markdown, elapsed] = convert(html);
            EXPECT_TRUE(contains(markdown, c.shown)) << c.name;
            EXPECT_TRUE(contains(markdown, "after")) << c.name;
            EXPECT_EQ(markdown.ends_with(kFlattenedNote), c.flattened) << c.name;
            EXPECT_LE(markdown.size(), markdown_output_limit(html.size()) + 200) << c.name;
            expect_about_linear(quarter, elapsed, c.name);
        }
    };
    on_stack_of(256 * 1024, convert_all);
}

// Slots nest what a browser draws deeper than the page's own tree: a host
// drawn in another's slot, each slot under 400 levels of its shadow root,
// draws its light children 401 levels deeper each time. Past the bound
// the drawn tree is flattened as a deep page is, on the heap; and a shadow
// root with thousands of slots, a host with thousands of children to
// assign, thousands of hosts cost linear time.
TEST(HostilePages, ShadowRootsDrawnDeepOrWideAreBounded) {
    auto convert_deep = [] {
        const auto page = [](std::size_t hosts) {
            const std::string root =
                "<x-h><template shadowrootmode=\"open\">" + repeated("<div>", 400) + "<slot></slot>" +
                repeated("</div>", 400) + "</template>";
            return repeated(root, hosts) + "deep text" + repeated("</x-h>", hosts) + "<p>after</p>";
        };
        const std::string html = page(100);
        const auto quarter = convert(page(25)).elapsed;
        const auto [markdown, elapsed] = convert(html);
        EXPECT_EQ(markdown, "deep text\n\nafter\n\n" + kFlattenedNote);
        expect_about_linear(quarter, elapsed, "slots drawn deep");
    };
    on_stack_of(256 * 1024, convert_deep);

    const auto wide = [](std::size_t count) {
        std::string html = "<x-h><template shadowrootmode=\"open\">";
        for (std::size_t i = 0; i < count; ++i) html += fmt::format("<slot name=\"s{}\"></slot>", i);
        html += "</template>";
        for (std::size_t i = 0; i < count; ++i) html += fmt::format("<i slot=\"s{}\">{}</i>", count - 1 - i, i);
        html += "</x-h>";
        for (std::size_t i = 0; i < count; ++i) {
            html += fmt::format("<x-c><template shadowrootmode=\"open\"><p><slot></slot></p></template>c{}</x-c>", i);
        }
        return html;
    };
    const auto quarter = convert(wide(5'000)).elapsed;
    const auto [markdown, elapsed] = convert(wide(20'000));
    EXPECT_TRUE(markdown.starts_with("*19999**19998*")) << markdown.substr(0, 100);
    EXPECT_TRUE(markdown.ends_with("c19998\n\nc19999"))
        << markdown.substr(markdown.size() - std::min<std::size_t>(100, markdown.size()));
    expect_about_linear(quarter, elapsed, "many slots and hosts");
}

// 100,000 nested divs took the parser minutes; 100,000 nested code
// elements took gigabytes.
TEST(HostilePages, AHundredThousandLevelsCostLinearTime) {
    for (const auto& [open, close] : {std::pair{"<div>", "</div>"}, std::pair{"<code>", "</code>"}}) {
        const auto quarter = convert(repeated(open, 25'000) + "x" + repeated(close, 25'000)).elapsed;
        const std::string html = repeated(open, 100'000) + "x" + repeated(close, 100'000);
        const auto [markdown, elapsed] = convert(html);
        EXPECT_TRUE(markdown.ends_with(kFlattenedNote)) << open;
        expect_about_linear(quarter, elapsed, open);
    }
}

// The parser would reopen every misnested <b> around each new paragraph:
// 3,000 of these took 15 s and a gigabyte.
TEST(HostilePages, EmphasisLeftOpenAcrossParagraphsIsNotReopened) {
    const auto page = [](int paragraphs) {
        std::string html;
        for (int i = 0; i < paragraphs; ++i) html += "<p><b id=" + std::to_string(i) + ">" + std::to_string(i) + "</p>";
        return html;
    };
    const auto quarter = convert(page(1'250)).elapsed;
    const auto [markdown, elapsed] = convert(page(5'000));
    EXPECT_TRUE(markdown.starts_with("**0**\n\n**1**\n\n**2**")) << markdown.substr(0, 100);
    EXPECT_FALSE(contains(markdown, "flattened"));
    expect_about_linear(quarter, elapsed, "paragraphs");
}

// A row of 10,000 cells over 10,000 rows of one cell (190 KB) gave 300 MB.
TEST(HostilePages, TablesKeepTheirFirstColumnsAndTheOutputIsCapped) {
    const auto table = [](std::size_t n) { return "<table><tr>" + repeated("<td>c", n) + repeated("<tr><td>r", n) + "</table>"; };
    const std::string html = table(10'000);
    const auto quarter = convert(table(2'500)).elapsed;
    const auto [markdown, elapsed] = convert(html);
    const std::string start = "|" + repeated("  |", kMaxTableColumns) + "\n|" + repeated(" --- |", kMaxTableColumns) +
                              "\n|" + repeated(" c |", kMaxTableColumns) + "\n| r |" + repeated("  |", kMaxTableColumns - 1) + "\n";
    EXPECT_TRUE(markdown.starts_with(start)) << markdown.substr(0, 400);
    EXPECT_TRUE(markdown.ends_with("_The rest of this page is left out: its Markdown passed " +
                                   std::to_string(markdown_output_limit(html.size())) + " bytes._"));
    EXPECT_LE(markdown.size(), markdown_output_limit(html.size()) + 200);
    expect_about_linear(quarter, elapsed, "table");

    // A table within the bound is written whole.
    const auto small = html_to_markdown("<table><tr><th>a</th><th>b</th></tr>" + repeated("<tr><td>1</td></tr>", 3) + "</table>",
                                        kHostileBase);
    EXPECT_EQ(small, "| a | b |\n| --- | --- |\n| 1 |  |\n| 1 |  |\n| 1 |  |");
}

// The cells past the kept columns are left out with a last line that counts
// them, as the other bounds say what they left out; a 2 MB row of cells gave
// its first 32 and nothing more.
TEST(HostilePages, CellsPastTheKeptColumnsAreCountedInALastLine) {
    const std::string columns = std::to_string(kMaxTableColumns);
    const std::string shown = "|" + repeated("  |", kMaxTableColumns) + "\n|" + repeated(" --- |", kMaxTableColumns) +
                              "\n|" + repeated(" x |", kMaxTableColumns);
    struct Case {
        const char* name;
        std::string html;
        std::string markdown;
    };
    const Case cases[] = {
        {"a row of the kept columns", "<table><tr>" + repeated("<td>x", kMaxTableColumns) + "</table>", shown},
        {"one cell more", "<table><tr>" + repeated("<td>x", kMaxTableColumns + 1) + "</table>",
         shown + "\n\n_1 table cell past the first " + columns + " columns of its row is left out._"},
        {"300 cells", "<table><tr>" + repeated("<td>x", 300) + "</table>",
         shown + "\n\n_268 table cells past the first " + columns + " columns of their rows are left out._"},
        {"cells past the columns of two tables, a header cell among them",
         "<table><tr>" + repeated("<td>x", kMaxTableColumns) + "<th>h<td>y</table><p>between</p><table><tr>" +
             repeated("<td>x", kMaxTableColumns) + "<td>z</table>",
         shown + "\n\nbetween\n\n" + shown + "\n\n_3 table cells past the first " + columns +
             " columns of their rows are left out._"},
        {"2 MB of one row", "<table><tr>" + repeated("<td>x", 400'000) + "</table>",
         shown + "\n\n_399968 table cells past the first " + columns + " columns of their rows are left out._"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html, kHostileBase), c.markdown) << c.name;
}

// 400 quotes around 100,000 lines of preformatted text gave 80 MB: every
// line carries the 400 quote marks.
TEST(HostilePages, QuoteMarksOnEveryLineAreCapped) {
    const auto quoted = [](std::size_t lines) {
        return repeated("<blockquote>", 400) + "<pre>" + repeated("x\n", lines) + "</pre>" + repeated("</blockquote>", 400);
    };
    const std::string html = quoted(100'000);
    const auto quarter = convert(quoted(25'000)).elapsed;
    const auto [markdown, elapsed] = convert(html);
    const std::string marks = repeated("> ", 400);
    EXPECT_TRUE(markdown.starts_with(marks + "```\n" + marks + "x\n" + marks + "x\n"));
    EXPECT_TRUE(contains(markdown, "_The rest of this page is left out"));
    EXPECT_LE(markdown.size(), markdown_output_limit(html.size()) + 200);
    expect_about_linear(quarter, elapsed, "quoted lines");
}

// The parse takes its memory from a budget of bytes; a page whose parse
// needs more is refused with a text that says so, and the densest ordinary
// markup fits the budget a page is given.
TEST(HostilePages, AParseOverItsMemoryBudgetIsRefused) {
    std::string page;
    while (page.size() < 100'000) page += "<div><h2>Title</h2><p>Some <a href=\"/x\">words</a> and <b>more</b>.</p></div>\n";
    EXPECT_EQ(html_to_markdown(page, kHostileBase, 1 << 20),
              "_This page was not converted: parsing its HTML needed more than 1 MiB._");
    EXPECT_TRUE(html_to_markdown(page, kHostileBase, 8 << 20).starts_with("## Title\n\nSome [words](https://pages.test/x) and **more**."));

    const auto quarter = convert(repeated("<p>x", 75'000)).elapsed;
    const std::string dense = repeated("<p>x", 300'000);
    const auto [markdown, elapsed] = convert(dense);
    EXPECT_TRUE(markdown.starts_with("x\n\nx\n\nx")) << markdown.substr(0, 100);
    expect_about_linear(quarter, elapsed, "paragraphs");
}

// What a conversion may cost: its parse's CPU budget, and as much again for
// the nesting pass before the parse and the walk after it, both linear (and
// slow in the sanitized build).
std::chrono::nanoseconds cost_bound(std::size_t bytes) { return 2 * platform::html::parse_cpu_budget(bytes); }

std::string ms(std::chrono::nanoseconds cost) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cost).count()) + " ms";
}

models::ChatWebPageHtml html_page(std::string html) {
    return {kHostileBase, kHostileBase, std::string("text/html; charset=utf-8"), std::move(html)};
}

Converted preview(const std::string& html) {
    const auto started = testing::thread_cpu_time();
    std::string markdown = content::convert_web_page_to_markdown_preview(html_page(html)).markdown;
    return {std::move(markdown), testing::thread_cpu_time() - started};
}

// Every attribute of every image ran a freshly compiled pattern: 40,000
// images took 47 s. Each image's attributes are now read from the tree.
TEST(HostilePages, ManyImagesCostLinearTime) {
    const auto page = [](int images) {
        std::string html = "<html><body><main>";
        for (int i = 0; i < images; ++i) {
            html += "<img src=\"/photos/" + std::to_string(i) + ".png\" alt=\"Photo " + std::to_string(i) +
                    "\" class=\"wide\" data-src=\"/lazy.png\">";
        }
        return html + "</main></body></html>";
    };
    const auto quarter = preview(page(10'000)).elapsed;
    const auto [markdown, elapsed] = preview(page(40'000));
    EXPECT_TRUE(markdown.starts_with("# pages.test\n\n![Photo 0](https://pages.test/photos/0.png)![Photo 1]"))
        << markdown.substr(0, 100);
    EXPECT_TRUE(markdown.ends_with("![Photo 39999](https://pages.test/photos/39999.png)"));
    expect_about_linear(quarter, elapsed, "images");
}

// A readable conversion, or one of the refusals that name a bound.
bool converted_or_refused_by_a_bound(const std::string& markdown) {
    if (!contains(markdown, "_This page was not converted")) return true;
    return contains(markdown, "parsing its HTML needed more than ") ||
           contains(markdown, "its elements nest deeper than 512 levels");
}

// The elements the nesting pass's model took for implied (a cell's row and
// section) were closed with their names read from storage that had moved:
// the rewritten page carried freed heap bytes ("</\0r>"), which the parser
// then read. 49 bytes were enough.
TEST(HostilePages, ClosingImpliedElementsReadsNoFreedMemory) {
    const std::string page = "<template><b><table><td><i><u><s><em></template>";
    const std::string bounded = platform::html::nesting::bound_html_nesting(page).html;
    EXPECT_EQ(bounded,
              "<template><b><table><td><i><u><s><em></em></s></u></i></td></tr></tbody></table></b></template>");
    const std::string markdown = preview("<html><body>" + page + "<p>after</p></body></html>").markdown;
    EXPECT_FALSE(contains(markdown, std::string_view("\0", 1)));
    EXPECT_TRUE(markdown.ends_with("after")) << markdown;
}

// gumbo keeps a dropped "</>" in the original text of the next start tag,
// and a foreign end tag closes an element only when it matches that text:
// "</><mrow></mrow>" nested a level deeper each time while the nesting pass
// saw it open and close (640 KB took 50.7 s through the preview, 1 MB more
// than 300 s through the conversion). Four times the page costs about four
// times as much now, and the parse never passes its CPU budget.
TEST(HostilePages, EndTagsWithoutANameNestNoDeeperInForeignContent) {
    struct Case {
        const char* name;
        std::string prefix;
        std::string unit;
        std::size_t units; // a quarter of the page
    };
    const Case cases[] = {
        {"math rows", "<html><body><math>", "</><mrow></mrow>", 10'000},
        {"svg groups", "<body><svg>", "</><g></g>", 10'000},
    };
    const std::pair<const char*, std::function<Converted(const std::string&)>> paths[] = {
        {"conversion", convert}, {"preview", preview}};
    for (const auto& c : cases) {
        for (const auto& [path, run] : paths) {
            SCOPED_TRACE(std::string(c.name) + " through the " + path);
            const std::string quarter_page = c.prefix + repeated(c.unit, c.units) + "<p>after";
            const std::string page = c.prefix + repeated(c.unit, 4 * c.units) + "<p>after";
            const Converted quarter = run(quarter_page);
            const Converted whole = run(page);
            EXPECT_TRUE(contains(whole.markdown, "after")) << whole.markdown.substr(0, 300);
            EXPECT_LE(quarter.elapsed, cost_bound(quarter_page.size())) << ms(quarter.elapsed);
            EXPECT_LE(whole.elapsed, cost_bound(page.size())) << ms(whole.elapsed);
            expect_about_linear(quarter.elapsed, whole.elapsed, c.name);
        }
    }
}

// Where the nesting pass reads markup as text that the parser reads as
// markup, the conversion parses the pass's rewrite, in which it is text for
// both: these pages cost linear time through the conversion and the preview.
TEST(HostilePages, MarkupTheParserReadsInsideTextElementsCostsLinearTime) {
    const std::pair<const char*, const char*> pages[] = {
        {"<html><head><noscript>", "<div>"}, {"<body><svg><title>", "<div>"}, {"<body><svg><style>", "<div>"},
        {"<body><math><textarea>", "<div>"}, {"<body><svg><plaintext>", "<div>"},
        {"<body><svg><noscript>", "<div>"}, {"<body><math><xmp>", "<div>"},
    };
    for (const auto& [prefix, unit] : pages) {
        SCOPED_TRACE(prefix);
        const std::string quarter_page = prefix + repeated(unit, 25'000) + "x";
        const std::string page = prefix + repeated(unit, 100'000) + "x";
        for (const auto& run : {convert, preview}) {
            const Converted quarter = run(quarter_page);
            const Converted whole = run(page);
            EXPECT_TRUE(converted_or_refused_by_a_bound(whole.markdown)) << whole.markdown.substr(0, 300);
            EXPECT_LE(whole.elapsed, cost_bound(page.size())) << ms(whole.elapsed);
            expect_about_linear(quarter.elapsed, whole.elapsed, prefix);
        }
    }
}

// The tracking snippets pages put in a noscript, in the head and in the
// body, are for readers without scripts; a reader with them sees nothing of
// them, and neither does the conversion. The head's image came out as the
// text "img height=\"1\" ...".
TEST(HostilePages, TrackingSnippetsInNoscriptGiveNoText) {
    const std::string head =
        "<head><title>T</title><noscript><img height=\"1\" width=\"1\" style=\"display:none\" "
        "src=\"https://www.facebook.com/tr?id=1&amp;ev=PageView&amp;noscript=1\"/></noscript>"
        "<noscript><link rel=\"stylesheet\" href=\"/no-js.css\"></noscript></head>";
    const std::string body =
        "<body><noscript><iframe src=\"https://www.googletagmanager.com/ns.html?id=GTM-X\" height=\"0\" width=\"0\" "
        "style=\"display:none;visibility:hidden\"></iframe></noscript><p>Hello <b>reader</b>.</p>"
        "<noscript><img src=\"/pixel.gif\" alt=\"pixel\"></noscript></body>";
    EXPECT_EQ(html_to_markdown("<!doctype html><html>" + head + body + "</html>", kHostileBase), "Hello **reader**.");
    EXPECT_EQ(html_to_markdown(head, kHostileBase), "");
    EXPECT_EQ(preview("<!doctype html><html>" + head + body + "</html>").markdown, "# T\n\nHello **reader**.");
}

// Random soup of the tags that decide depth, each page converted as
// fetched (the original page, not a rewrite) through the conversion and the
// preview: each within its cost bound, to text or to a refusal that names
// the bound. (The document tests run such soup through parse_document.)
TEST(HostilePages, RandomTagSoupConvertsWithinItsBounds) {
    std::mt19937 random(1187);
    const auto deadline = testing::thread_cpu_time() + 90s;
    for (std::size_t i = 0; i < 1'200 && testing::thread_cpu_time() < deadline; ++i) {
        const std::string page = testing::tag_soup(random, i % 4 == 0 ? 800 : 100);
        const Converted converted = convert(page);
        EXPECT_LE(converted.elapsed, cost_bound(page.size())) << page;
        EXPECT_TRUE(converted_or_refused_by_a_bound(converted.markdown)) << converted.markdown << ": " << page;
        const Converted previewed = preview(page);
        EXPECT_LE(previewed.elapsed, cost_bound(page.size())) << page;
        EXPECT_TRUE(converted_or_refused_by_a_bound(previewed.markdown)) << previewed.markdown << ": " << page;
    }
}

} // namespace
} // namespace tovalo::commands::web_page::markdown
