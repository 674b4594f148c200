#include "commands/web_page/markdown/html_to_markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::commands::web_page::markdown {
namespace {

constexpr const char* kBase = "https://docs.example/guide/page.html";

TEST(HtmlToMarkdown, OneFixturePerRule) {
    struct Case {
        const char* name;
        const char* html;
        const char* markdown;
    };
    const Case cases[] = {
        {"headings", "<h1>Top</h1><h3> Third  level </h3><h6>Six</h6>", "# Top\n\n### Third level\n\n###### Six"},
        {"paragraphs", "<p>one\n  two</p><p>three</p>", "one two\n\nthree"},
        {"relative link", "<p>See <a href=\"../api/x.html#y\">the API</a>.</p>",
         "See [the API](https://docs.example/api/x.html#y)."},
        {"absolute link and anchor", "<a href=\"https://other.test/\">o</a> <a href=\"#top\">up</a>",
         "[o](https://other.test/) up"},
        {"image", "<img src=\"img/a.png\" alt=\"Chart\">", "![Chart](https://docs.example/guide/img/a.png)"},
        {"emphasis", "<p><b>bold</b> <strong>strong</strong> <i>it</i> <em> em </em>end</p>",
         "**bold** **strong** *it* *em* end"},
        {"strikethrough", "<s>a</s> <del>b</del> <strike>c</strike>", "~~a~~ ~~b~~ ~~c~~"},
        {"no escaping", "<p>1 * 2 _x_ [y] #z &lt;tag&gt; a|b</p>", "1 * 2 _x_ [y] #z <tag> a|b"},
        {"unordered list", "<ul><li>one</li><li>two <b>b</b></li></ul>", "- one\n- two **b**"},
        {"ordered nested list", "<ol start=\"3\"><li>a<ul><li>x</li></ul></li><li>b</li></ol>",
         "3. a\n   - x\n4. b"},
        {"inline code", "<p>run <code>make  all</code> now</p>", "run `make  all` now"},
        {"inline code of a space", "<p>Press <code> </code> to go on.</p>", "Press ` ` to go on."},
        {"code block", "<pre><code>int a;\n\n  b();\n</code></pre>", "```\nint a;\n\n  b();\n```"},
        {"quote", "<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2"},
        {"table", "<table><thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr>"
                  "<tr><td>3</td></tr></tbody></table>",
         "| A | B |\n| --- | --- |\n| 1 | 2 |\n| 3 |  |"},
        {"line break", "<p>a<br>b</p>", "a\nb"},
        {"scripts skipped", "<p>a</p><script>x()</script><style>p{}</style>", "a"},
        // Today's isindex is an element like any other, with nothing of its own.
        {"isindex", "<p>Search: <isindex prompt=\"Find\"> here</p>", "Search: here"},
        {"isindex with its end tag", "<p>a <isindex action=\"/s\">b</isindex> c</p>", "a b c"},
        {"isindex in an attribute", "<img src=\"a.png\" alt=\"<isindex>\"><!-- <isindex> -->",
         "![<isindex>](https://docs.example/guide/a.png)"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html, kBase), c.markdown) << c.name;
}

struct NamedConversion {
    const char* name;
    std::string html;
    std::string markdown;
};

// Each case converted against kBase, named where it fails.
void expect_conversions(const std::vector<NamedConversion>& cases) {
    for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html, kBase), c.markdown) << c.name;
}

// Every cell stays under its own header: a colspan is padded with empty
// cells, a rowspan's text is carried down into its columns of the rows below
// (up to the end of its row group), a "|" in a cell is escaped rather than
// read as a column break, and a table inside a cell is written as its text.
TEST(HtmlToMarkdown, TableCellsStayUnderTheirHeaders) {
    const std::string abc = "<table><tr><th>A<th>B<th>C";
    const std::string head = "| A | B | C |\n| --- | --- | --- |\n";
    const std::vector<NamedConversion> cases{
        {"a colspan", abc + "<tr><td colspan=2>ab<td>c</table>", head + "| ab |  | c |"},
        {"a totals row", abc + "<tr><td>1<td>2<td>3<tr><td colspan=\"2\">Total<td>6</table>",
         head + "| 1 | 2 | 3 |\n| Total |  | 6 |"},
        {"a colspan of the whole row", abc + "<tr><td colspan=3>all</table>", head + "| all |  |  |"},
        {"colspan values read as HTML reads them",
         abc + "<tr><td colspan=\" +2x\">a<td>c<tr><td colspan=0>z<td>y<td>x<tr><td colspan=two>p<td>q<td>r</table>",
         head + "| a |  | c |\n| z | y | x |\n| p | q | r |"},
        {"a rowspan", abc + "<tr><td rowspan=2>a<td>b<td>c<tr><td>e<td>f</table>",
         head + "| a | b | c |\n| a | e | f |"},
        {"a rowspan in the middle", abc + "<tr><td>a<td rowspan=3>b<td>c<tr><td>d<td>f<tr><td>g<td>h</table>",
         head + "| a | b | c |\n| d | b | f |\n| g | b | h |"},
        {"a rowspan in the last column of a shorter row", abc + "<tr><td>a<td>b<td rowspan=2>c<tr><td>d</table>",
         head + "| a | b | c |\n| d |  | c |"},
        {"a rowspan and a colspan", abc + "<tr><td rowspan=2 colspan=2>ab<td>c<tr><td>f<tr><td>g<td>h<td>i</table>",
         head + "| ab |  | c |\n| ab |  | f |\n| g | h | i |"},
        {"rowspan=0 runs to the end of its group",
         abc + "<tbody><tr><td rowspan=0>a<td>b<td>c<tr><td>e<td>f<tr><td>h<td>i<tbody><tr><td>j<td>k<td>l</table>",
         head + "| a | b | c |\n| a | e | f |\n| a | h | i |\n| j | k | l |"},
        {"a rowspan ends with its group", abc + "<tr><td rowspan=5>a<td>b<td>c<tbody><tr><td>d<td>e<td>f</table>",
         head + "| a | b | c |\n| d | e | f |"},
        {"a pipe in a code span", "<table><tr><th>Command<th>Meaning<tr><td><code>a | b</code><td>pipe</table>",
         "| Command | Meaning |\n| --- | --- |\n| `a \\| b` | pipe |"},
        {"pipes and backslashes in text", "<table><tr><th>A<th>B<tr><td>x|y\\|z<td>\\</table>",
         "| A | B |\n| --- | --- |\n| x\\|y\\\\\\|z | \\ |"},
        {"a table inside a cell",
         abc + "<tr><td><table><tr><th>in<th>ner<tr><td>1<td>2</table><td>b<td>c</table>",
         head + "| in ner 1 2 | b | c |"},
        {"a layout table around a table", "<table><tr><td><h1>Site</h1><table><tr><td>x<td>y</table></td></tr></table>",
         "|  |\n| --- |\n| # Site x y |"},
        {"a control byte in a tag name", "<table><tr><th>A<th>B<tr><td><col\vx>one<td>two</table>",
         "| A | B |\n| --- | --- |\n| one | two |"},
        {"a backslash before a pipe in a code span",
         "<table><tr><th>Command<tr><td><code>grep \"a\\|b\" f</code><tr><td>x <code>a\\\\|b</code> y\\|z</table>",
         "| Command |\n| --- |\n| `grep \"a\\\\|b\" f` |\n| x `a\\\\\\|b` y\\\\\\|z |"},
        {"a preformatted cell", "<table><tr><th>Command<tr><td><pre>grep \"a\\|b\" f\n| sort\n</pre></table>",
         "| Command |\n| --- |\n| `grep \"a\\\\|b\" f \\| sort` |"},
        {"a caption", "<table><caption>Prices in <b>2024</b></caption><tr><th>A<th>B<tr><td>1<td>2</table><p>after",
         "Prices in **2024**\n\n| A | B |\n| --- | --- |\n| 1 | 2 |\n\nafter"},
        {"a caption after the rows", "<p>before<table><tr><th>A<tr><td>1<caption>Late</caption></table>",
         "before\n\nLate\n\n| A |\n| --- |\n| 1 |"},
        {"a tfoot before the tbody",
         "<table><thead><tr><th>Item<th>Cost</thead><tfoot><tr><td>Total<td>3</tfoot>"
         "<tbody><tr><td>a<td>1<tr><td>b<td>2</tbody></table>",
         "| Item | Cost |\n| --- | --- |\n| a | 1 |\n| b | 2 |\n| Total | 3 |"},
        {"a thead after the body", "<table><tbody><tr><td>a<td>1</tbody><thead><tr><th>Item<th>Cost</thead></table>",
         "| Item | Cost |\n| --- | --- |\n| a | 1 |"},
        {"a thead of plain cells", "<table><thead><tr><td>Item<td>Cost</thead><tr><td>a<td>1</table>",
         "| Item | Cost |\n| --- | --- |\n| a | 1 |"},
        {"only the first thead and tfoot drawn apart",
         "<table><tfoot><tr><td>f1</tfoot><thead><tr><th>h1<tr><td>h1b</thead><tbody><tr><td>b1</tbody>"
         "<thead><tr><th>h2</thead><tfoot><tr><td>f2</tfoot><tbody><tr><td>b2</table>",
         "| h1 |\n| --- |\n| h1b |\n| b1 |\n| h2 |\n| f2 |\n| b2 |\n| f1 |"},
        {"a rowspan in a tfoot before the tbody",
         abc + "<tfoot><tr><td rowspan=2>t<td>1<td>2<tr><td>3<td>4</tfoot><tbody><tr><td>d<td>e<td>f</table>",
         head + "| d | e | f |\n| t | 1 | 2 |\n| t | 3 | 4 |"},
    };
    expect_conversions(cases);
}

// A select reads as its options, once each, as one run of choices among the
// words around it: the copy of the chosen option in its button is its display
// of that option, and its other content (text the parser kept in it, group
// labels, legends) is not drawn among the options. A datalist is not drawn at
// all; an option outside a select is drawn as a block. Inline elements a
// browser runs together stay together.
TEST(HtmlToMarkdown, SelectOptionsReadAsOneRunOfChoices) {
    const std::string options = "<option>Red</option><option>Green</option><option>Blue</option>";
    const auto emphasis = [](std::string html, int levels) {
        for (int i = 0; i < levels; ++i) html = "<em>" + html + "</em>";
        return html;
    };
    const std::vector<NamedConversion> cases{
        {"options without white space", "<select>" + options + "</select>", "Red, Green, Blue"},
        {"options on lines of their own", "<select>\n  <option>Red</option>\n  <option> Green </option>\n</select>",
         "Red, Green"},
        {"options with no end tags", "<select><option>Red<option>Green</select>", "Red, Green"},
        {"in a sentence", "<p>Colour:<select>" + options + "</select>then go.</p>",
         "Colour: Red, Green, Blue then go."},
        {"the selected option copied into the button",
         "<select><button><selectedcontent></selectedcontent></button>"
         "<option>Small</option><option selected>Large</option></select>",
         "Small, Large"},
        {"a button of its own text", "<select><button>Pick <b>one</b></button><option>A<option>B</select>", "A, B"},
        {"groups", "<select><optgroup label=Warm><option>Red<option>Orange</optgroup>"
                   "<optgroup label=Cool><option>Blue</optgroup></select>",
         "Red, Orange, Blue"},
        {"groups with legends", "<select><optgroup><legend>Warm</legend><option>Red</optgroup>"
                                "<hr><div><option>Blue</option></div></select>",
         "Red, Blue"},
        {"text kept in the select", "<select>Pick<option>A</option>here</select>", "A"},
        {"empty options", "<select><option></option><option> </option><option>A<option></select>", "A"},
        {"options of rich content", "<select><option><img src=fr.png alt=\"\"> <b>France</b></option>"
                                    "<option><div>Spain</div><div>Madrid</div></option></select>",
         "![](https://docs.example/guide/fr.png) **France**, Spain Madrid"},
        {"in a list item", "<ul><li>Size<select><option>S<option>M</select></li><li>next</li></ul>",
         "- Size S, M\n- next"},
        {"in a table cell", "<table><tr><th>Size<th>Price<tr><td><select><option>S|M<option>L</select><td>3</table>",
         "| Size | Price |\n| --- | --- |\n| S\\|M, L | 3 |"},
        {"past the levels rendered apart", emphasis("<select><option>Red<option>Green</select>", 8),
         "********Red Green********"},
        {"a datalist", "<input list=b><datalist id=b><option>Chrome</option><option value=Firefox></datalist>"
                       "<p>after</p>",
         "after"},
        {"options outside a select", "<p>a</p><option>One</option><option>Two</option><optgroup>Three</optgroup>",
         "a\n\nOne\n\nTwo\n\nThree"},
        {"links a browser runs together", "<nav><a href=/a>Home</a><a href=/b>About</a></nav>",
         "[Home](https://docs.example/a)[About](https://docs.example/b)"},
    };
    expect_conversions(cases);
}

// What a GFM reader makes of each cell of a table: the literals of its code
// spans and of its text, each joined.
struct GfmCell {
    std::string code;
    std::string text;
};

// Calls `on_node` with each node of the GFM reading of `markdown`, in document order.
template <class F>
void read_gfm(const std::string& markdown, F&& on_node) {
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                       &cmark_parser_free);
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension("table"));
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(cmark_parser_finish(parser.get()),
                                                                     &cmark_node_free);
    std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(document.get()), &cmark_iter_free);
    for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter.get())) {
        if (event == CMARK_EVENT_ENTER) on_node(cmark_iter_get_node(iter.get()));
    }
}

std::vector<GfmCell> gfm_cells(const std::string& markdown) {
    std::vector<GfmCell> cells;
    read_gfm(markdown, [&cells](cmark_node* node) {
        if (std::string(cmark_node_get_type_string(node)) == "table_cell") cells.emplace_back();
        if (cells.empty()) return;
        if (cmark_node_get_type(node) == CMARK_NODE_CODE) cells.back().code += cmark_node_get_literal(node);
        if (cmark_node_get_type(node) == CMARK_NODE_TEXT) cells.back().text += cmark_node_get_literal(node);
    });
    return cells;
}

// The literals of all code spans of the GFM reading of `markdown`, joined,
// and how many there are.
std::pair<std::string, int> gfm_code(const std::string& markdown) {
    std::pair<std::string, int> code;
    read_gfm(markdown, [&code](cmark_node* node) {
        if (cmark_node_get_type(node) != CMARK_NODE_CODE) return;
        code.first += cmark_node_get_literal(node);
        ++code.second;
    });
    return code;
}

// The paragraphs of the GFM reading of `markdown`, each one's text joined,
// and how many list items there are.
std::pair<std::vector<std::string>, int> gfm_paragraphs(const std::string& markdown) {
    std::pair<std::vector<std::string>, int> read;
    read_gfm(markdown, [&read](cmark_node* node) {
        if (cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH) read.first.emplace_back();
        if (cmark_node_get_type(node) == CMARK_NODE_ITEM) ++read.second;
        if (cmark_node_get_type(node) == CMARK_NODE_TEXT && !read.first.empty()) {
            read.first.back() += cmark_node_get_literal(node);
        }
    });
    return read;
}

// Every block element of today's rules is written as a block, an open dialog
// and a search among them, also where a paragraph or a list item was open: a
// reader takes its text back as a paragraph of its own.
TEST(HtmlToMarkdown, BlockElementsOfTodaysRulesReadBackAsBlocks) {
    struct Case {
        std::string html;
        std::vector<std::string> paragraphs;
        int items = 0;
    };
    std::vector<Case> cases{
        {"<p>Confirm<dialog open>Are you sure?</dialog>", {"Confirm", "Are you sure?"}},
        {"<search>Find</search><search>Filter</search>", {"Find", "Filter"}},
        {"<ul><li>Docs<search>Search docs</search></li></ul>", {"Docs", "Search docs"}, 1},
        {"<ul><li>Open<dialog open>Saved.</dialog></li><li>Next</li></ul>", {"Open", "Saved.", "Next"}, 2},
    };
    for (const std::string name : {"address", "article", "aside", "center", "details", "summary", "div",
                                   "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
                                   "main", "nav", "p", "search", "section"}) {
        cases.push_back({fmt::format("a<{0}>b</{0}><{0}>c</{0}>d", name), {"a", "b", "c", "d"}});
    }
    for (const std::string name : {"ul", "ol", "menu", "dir"}) {
        cases.push_back({fmt::format("a<{0}><li>b</li></{0}>c", name), {"a", "b", "c"}, 1});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        const std::string markdown = html_to_markdown(c.html, kBase);
        const auto [paragraphs, items] = gfm_paragraphs(markdown);
        EXPECT_EQ(paragraphs, c.paragraphs) << markdown;
        EXPECT_EQ(items, c.items) << markdown;
    }
}

// A form's last text is the form's own, so a reader takes it back in the
// paragraph of the form's other text rather than as one of its own.
TEST(HtmlToMarkdown, AFormsLastTextStaysInItsParagraph) {
    const std::string markdown = html_to_markdown(
        "<form action=\"/s\"><label>E-mail <input name=e></label> <button>Subscribe</button> No spam, ever.</form>",
        kBase);
    EXPECT_EQ(gfm_paragraphs(markdown).first, std::vector<std::string>{"E-mail Subscribe No spam, ever."}) << markdown;
}

// A GFM reader of the Markdown finds each cell's code and text as the page
// has them, whatever backslashes stand before a "|".
TEST(HtmlToMarkdown, PipesInCellsReadBackAsWritten) {
    for (const std::string written : {"a|b", "a\\|b", "a\\\\|b", "\\|", "|\\", "a\\\\\\|b||c"}) {
        const std::string html = "<table><tr><th>H<tr><td><code>" + written + "</code> " + written + "</table>";
        const auto cells = gfm_cells(html_to_markdown(html, kBase));
        ASSERT_EQ(cells.size(), 2U) << written;
        EXPECT_EQ(cells[1].code, written);
        EXPECT_EQ(cells[1].text, " " + written);
    }
}

// Inline code and preformatted text in a cell are one code span that a GFM
// reader takes back as the page has it (its line ends as spaces, as a reader
// makes of line ends in a code span), also when it is blank; inline code in a
// paragraph too.
TEST(HtmlToMarkdown, CodeInCellsReadsBackAsWritten) {
    struct Case {
        const char* written;
        const char* read;
    };
    const Case cases[] = {
        {"grep \"a\\|b\" f", "grep \"a\\|b\" f"},
        {"a\\\\|b\\", "a\\\\|b\\"},
        {"|a||b|", "|a||b|"},
        {"a`b", "a`b"},
        {"``x``", "``x``"},
        {"`", "`"},
        {"a ``` b `` c", "a ``` b `` c"},
        {" `|` ", " `|` "},
        {" a ", " a "},
        {"  two  ", "  two  "},
        {" lead", " lead"},
        {"one\ntwo\n  three", "one two   three"},
        {"", ""},
        // Code of spaces is a code span of them, as GFM writes it.
        {" ", " "},
        {"  ", "  "},
        {" \n ", "   "},
    };
    struct Wrapper {
        const char* open;
        const char* close;
    };
    for (const auto [open, close] : {Wrapper{"<code>", "</code>"}, Wrapper{"<pre>", "</pre>"},
                                     Wrapper{"<pre><code>", "</code></pre>"}}) {
        for (const auto& c : cases) {
            const std::string element = std::string(open) + c.written + close;
            const std::string markdown = html_to_markdown("<table><tr><th>H<tr><td>" + element + "</table>", kBase);
            const auto cells = gfm_cells(markdown);
            ASSERT_EQ(cells.size(), 2U) << element << "\n" << markdown;
            EXPECT_EQ(cells[1].code, c.read) << element << "\n" << markdown;
            EXPECT_EQ(cells[1].text, "") << element << "\n" << markdown;
        }
    }
    for (const auto& c : cases) {
        const std::string markdown = html_to_markdown(std::string("<p>x <code>") + c.written + "</code> y", kBase);
        EXPECT_EQ(gfm_code(markdown), std::make_pair(std::string(c.read), *c.read ? 1 : 0)) << c.written << "\n"
                                                                                            << markdown;
    }
}

// What a GFM reader makes of `markdown` as blocks of code: the literal of
// each code block, and the literals of any text it reads beside them.
struct GfmBlocks {
    std::vector<std::string> code;
    std::string text;
};

GfmBlocks gfm_code_blocks(const std::string& markdown) {
    GfmBlocks blocks;
    read_gfm(markdown, [&blocks](cmark_node* node) {
        if (cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) blocks.code.emplace_back(cmark_node_get_literal(node));
        if (cmark_node_get_type(node) == CMARK_NODE_TEXT || cmark_node_get_type(node) == CMARK_NODE_CODE) {
            blocks.text += cmark_node_get_literal(node);
        }
    });
    return blocks;
}

// Preformatted text reads back as one code block holding its lines as a
// browser shows them (the parser drops only a line feed right after <pre>,
// and a last line feed ends the last line), whatever backticks start its
// lines and in a quote or a list item too; in a cell, as one code span of
// those lines joined by spaces.
TEST(HtmlToMarkdown, PreformattedTextReadsBackAsShown) {
    struct Case {
        const char* html;
        const char* lines;
    };
    const Case cases[] = {
        {"<pre>a\n```\nb</pre>", "a\n```\nb\n"},
        {"<pre>```\nx</pre>", "```\nx\n"},
        {"<pre>a\n````\nb\n```</pre>", "a\n````\nb\n```\n"},
        {"<pre>a\n   ```\nb</pre>", "a\n   ```\nb\n"},
        {"<pre>a\n\t```\nb</pre>", "a\n\t```\nb\n"},
        {"<pre><code>```js\nx\n```\n</code></pre>", "```js\nx\n```\n"},
        {"<pre>a ``` b\nc `` d ````</pre>", "a ``` b\nc `` d ````\n"},
        {"<pre>\n\nx</pre>", "\nx\n"},
        {"<pre>\nx</pre>", "x\n"},
        {"<pre>\r\n\r\nx</pre>", "\nx\n"},
        {"<pre><code>\nx</code></pre>", "\nx\n"},
        {"<pre>x\n</pre>", "x\n"},
        {"<pre>x\n\n</pre>", "x\n\n"},
        {"<pre>a\n\n\nb\n\n</pre>", "a\n\n\nb\n\n"},
        {"<pre>\n\n</pre>", "\n"},
        {"<pre></pre>", ""},
        {"<pre> </pre>", " \n"},
        {"<pre>\n  \n\n</pre>", "  \n\n"},
    };
    struct Around {
        const char* open;
        const char* close;
    };
    const Around arounds[] = {{"", ""}, {"<blockquote>", "</blockquote>"}, {"<ul><li>", "</li></ul>"},
                              {"<ol start=10><li>", "</li></ol>"}, {"<blockquote><ul><li>", "</li></ul></blockquote>"}};
    for (const auto& c : cases) {
        for (const auto& around : arounds) {
            const std::string html = std::string(around.open) + c.html + around.close;
            const std::string markdown = html_to_markdown(html, kBase);
            const auto blocks = gfm_code_blocks(markdown);
            EXPECT_EQ(blocks.code, std::vector<std::string>{c.lines}) << html << "\n" << markdown;
            EXPECT_EQ(blocks.text, "") << html << "\n" << markdown;
        }
        std::string joined(c.lines);
        if (joined.ends_with('\n')) joined.pop_back();
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        const std::string markdown =
            html_to_markdown(std::string("<table><tr><th>H<tr><td>") + c.html + "</table>", kBase);
        const auto cells = gfm_cells(markdown);
        ASSERT_EQ(cells.size(), 2U) << c.html << "\n" << markdown;
        EXPECT_EQ(cells[1].code, joined) << c.html << "\n" << markdown;
        EXPECT_EQ(cells[1].text, "") << c.html << "\n" << markdown;
    }
}

// A page picks the first number of its list: the numbers after the largest
// int go on counting instead of overflowing.
TEST(HtmlToMarkdown, OrderedListsCountOnFromAnyStart) {
    struct Case {
        const char* start;
        int items;
        const char* markdown;
    };
    const Case cases[] = {
        {"2147483647", 2, "2147483647. i\n2147483648. i"},
        {"+2147483647", 2, "2147483647. i\n2147483648. i"},
        {" 2147483647", 2, "2147483647. i\n2147483648. i"},
        {"2147483646", 3, "2147483646. i\n2147483647. i\n2147483648. i"},
        {"-2147483648", 2, "-2147483648. i\n-2147483647. i"},
        {"2147483648", 2, "1. i\n2. i"},
        {"7th", 2, "7. i\n8. i"},
        {"none", 1, "1. i"},
    };
    for (const auto& c : cases) {
        std::string html = std::string("<ol start=\"") + c.start + "\">";
        for (int i = 0; i < c.items; ++i) html += "<li>i</li>";
        EXPECT_EQ(html_to_markdown(html + "</ol>", kBase), c.markdown) << c.start;
    }
}

// A host's declarative shadow root is written in place of its children, as
// a browser draws it: each slot takes the host's children assigned to it (by
// their slot attribute; the unnamed one takes the rest, text too), else its
// own content; children no slot takes are left out. Every other template is
// inert: one with no valid mode, a second one, one in an element that takes
// no shadow root.
TEST(HtmlToMarkdown, DeclarativeShadowRootsAreWrittenAsDrawn) {
    const std::string slotted = "<template shadowrootmode=\"open\">Shadow <slot></slot></template>";
    expect_conversions({
        {"an open root",
         "<todo-list><template shadowrootmode=\"open\"><h2>Shopping</h2><ul><li>Buy milk</li><li>Buy bread</li></ul>"
         "</template></todo-list>",
         "## Shopping\n\n- Buy milk\n- Buy bread"},
        {"a closed root", "<p>Before</p><my-note><template shadowrootmode=\"closed\"><p>Drawn all the same</p>"
                          "</template></my-note>",
         "Before\n\nDrawn all the same"},
        {"the mode in upper case", "<div><template shadowrootmode=\"OPEN\">Shadow</template>Light</div>", "Shadow"},
        {"a heading as host", "<h2><template shadowrootmode=\"open\">Shadow heading</template>Light</h2>",
         "## Shadow heading"},
        {"the body as host", "<body><template shadowrootmode=\"open\">Shadow</template><p>Light</p></body>", "Shadow"},
        {"text between named slots",
         "<my-card><template shadowrootmode=\"open\">Price: <slot name=\"price\"></slot> per <slot name=\"unit\">"
         "</slot></template><b slot=\"unit\">kg</b><i slot=\"price\">3 EUR</i></my-card>",
         "Price: *3 EUR* per **kg**"},
        {"named and unnamed slots",
         "<my-card><template shadowrootmode=\"open\"><h3><slot name=\"title\">Untitled</slot></h3><p>Says: <slot>"
         "</slot></p></template><span slot=\"title\">Milk</span>\n  fresh <b>today</b>\n</my-card>",
         "### Milk\n\nSays: fresh **today**"},
        {"fallback content", "<my-card><template shadowrootmode=\"open\"><p><slot name=\"title\">Untitled</slot>"
                             "</p><p><slot>No details</slot></p></template></my-card>",
         "Untitled\n\nNo details"},
        {"unassigned children left out",
         "<x-list><template shadowrootmode=\"open\"><slot name=\"a\"></slot></template><p slot=\"b\">Dropped</p>"
         "<p>Also dropped</p><p slot=\"a\">Kept</p></x-list>",
         "Kept"},
        {"the first slot of a name takes its children",
         "<x-pair><template shadowrootmode=\"open\"><slot name=\"n\">A</slot> <slot name=\"n\">B</slot></template>"
         "<b slot=\"n\">x</b></x-pair>",
         "**x** B"},
        {"a second root is an inert template", "<x-a>" + slotted +
                                                    "<template shadowrootmode=\"open\">Second</template>Light</x-a>",
         "Shadow Light"},
        {"an invalid mode is an inert template, and the next root is the first",
         "<x-a><template shadowrootmode=\"opened\">Inert</template><template shadowrootmode=\"\">Inert</template>" +
             slotted + "Light</x-a>",
         "Shadow Light"},
        {"a template without a mode is inert in a host's shadow root too",
         "<x-a><template shadowrootmode=\"open\"><template>Inert</template>Shadow</template></x-a>", "Shadow"},
        {"elements that take no shadow root",
         "<x-a>" + slotted +
             "<b><template shadowrootmode=\"open\">No</template>bold</b><li><template shadowrootmode=\"open\">No"
             "</template>item</li><font-face><template shadowrootmode=\"open\">No</template>taken</font-face>"
             "<xa><template shadowrootmode=\"open\">No</template>unknown</xa></x-a>",
         "Shadow **bold**\n\nitem\n\ntakenunknown"},
        {"nested hosts",
         "<outer-box><template shadowrootmode=\"open\"><section><inner-box><template shadowrootmode=\"open\">"
         "[<slot></slot>]</template>inner <slot name=\"o\"></slot></inner-box></section></template>"
         "<em slot=\"o\">outer</em><em>unassigned</em></outer-box>",
         "[inner *outer*]"},
        {"a slot of the host's own tree assigned to one of its shadow root",
         "<x-a><template shadowrootmode=\"open\">[<slot name=\"s\">fallback</slot>]</template><slot slot=\"s\">"
         "own</slot></x-a>",
         "[own]"},
        {"a host in code", "<p>Run <code><cmd-line><template shadowrootmode=\"open\">make <slot name=\"t\"></slot>"
                           "</template><span>dropped</span><span slot=\"t\">all</span></cmd-line></code></p>",
         "Run `make all`"},
        {"an inert template in code", "<p><code>a<template>b</template>c</code></p>", "`ac`"},
    });
}

TEST(HtmlToMarkdown, UnparsableBaseKeepsAddresses) {
    EXPECT_EQ(html_to_markdown("<a href=\"/x\">x</a>", "not a url"), "[x](/x)");
}

} // namespace
} // namespace tovalo::commands::web_page::markdown
