/*
 * Checks the full text made from search, extract and inspect results under two sets of limits: the
 * agent's, which shorten the text and say so, and the page file's, which keep everything. Golden
 * cases pin the layout first, then the single element lines. The later tests build large results
 * with repeated, format them through text_with and read back the line that lists what was cut.
 * Three kinds of limits are covered: caps on the number of items, a length for single texts, and a
 * budget of characters for the whole text.
 */
#include "services/agent_tools/user_browser/results/page.hpp"

#include "fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovalo::services::agent_tools::user_browser::results::page {
namespace {

using testing::fixture;
using testing::Golden;

// One extract result that fills every section and mixes in values to be dropped or defaulted.
// Headings without a level or with level 0 are not indented, the collected Markdown replaces the
// plain one, and the null readOnly and empty accept vanish. The second option has no index and
// becomes Option 0, and a link with neither text nor a usable url is written as the bare word
// link. Frame 0 counts towards the total but not as embedded.
constexpr std::string_view kFullExtract = R"({
    "command": "extract", "url": "https://p.test/", "browserWorkspaceId": "ws",
    "capturedBrowserPage": {"path": " /cache/p.md ", "byteLength": 2048},
    "title": "Page",
    "headings": [{"level": 1, "text": "Top"}, {"level": 3, "text": "Deep"}, {"text": "None"}, {"level": 0, "text": "Zero"}],
    "collect": {"steps": 3, "reachedEnd": true, "markdown": "# Rows\nrow 1"},
    "markdown": "ignored",
    "frames": [{"frameId": 0}, {"frameId": 3, "url": "about:blank",
                "interactiveElements": [{"ref": "f1", "role": "button", "tagName": "button", "label": "Go"}]}],
    "interactiveElements": [
        {"ref": "e1", "role": "textbox", "tagName": "input", "label": "", "text": "", "selector": "#q",
         "inputType": "search", "disabled": false, "placeholder": "Search", "readOnly": null, "accept": "",
         "rect": {"x": 1, "y": 2.5}},
        {"tagName": "select", "label": "Size",
         "options": [{"index": 0, "label": "Small", "value": "s", "selected": true}, {"label": "Large", "value": "l"}]}],
    "links": [{"text": "Home", "url": "https://p.test/"}, {"url": " "}]
})";

// Serves as a format string: the {} after the placeholder attribute receives whatever the limits
// in use add to that element. Any other brace put into this text would have to be doubled.
constexpr std::string_view kFullExtractText = R"(Extracted page
- URL: https://p.test/
- Workspace: ws
- Full page file: /cache/p.md (2048 bytes). It holds this result without any cut.

Title: Page

Outline
- Top
    - Deep
- None
- Zero

- Collected: the Markdown holds every row read in 3 scroll steps; it reached the end of the list.

Markdown
# Rows
row 1

- Frames captured: 2 total, 1 embedded

Interactive elements
- [ref=e1] textbox <input> | selector="#q" | inputType="search" | disabled=false | placeholder="Search"{}
- <select> Size
  - Option 0: Small | value="s" | selected
  - Option 0: Large | value="l"

Interactive elements — frameId=3 about:blank
- [ref=f1] button <button> Go

Links
- Home: https://p.test/
- link)";

TEST(BrowserPageText, GoldenPages) {
    // Golden holds views, so this string has to be a named variable that outlives the table.
    const auto agent_text = fmt::format(kFullExtractText, "");
    const Golden cases[] = {
        {"search without results", R"({"command": "search", "query": "cats"})",
         "Search results for: cats\n\n- No parsed search results returned."},
        {"search hits",
         R"({"command": "search", "query": " ", "url": "https://s.test/?q=x", "tab": {"id": 2},
             "searchResults": {"results": [{"url": "   "},
                                           {"kind": "web", "title": "Cats", "url": "https://c.test", "snippet": "About"}],
                               "warnings": ["partial"]}})",
         "Search results for: (unknown query)\n- URL: https://s.test/?q=x\n\n- Tab: tab #2: Untitled\n"
         "1. [unknown] Untitled result\n2. [web] Cats\n   https://c.test\n   About\n\nWarnings\n- partial"},
        {"every extract section", kFullExtract, agent_text},
        {"collected Markdown that is not a text uses the plain text",
         R"({"command": "extract", "collect": {"markdown": 5}, "markdown": "md", "text": " plain "})",
         "Extracted page\n\n- Collected: the Markdown holds every row read in 0 scroll steps; it did not reach the end "
         "of the list; see the warnings.\n\nMarkdown\nplain"},
        {"no extracted text", R"({"command": "extract", "markdown": "  "})", "Extracted page\n\nMarkdown\n(no extracted text)"},
        {"inspect data not under action",
         R"({"command": "inspect", "interactiveElements": [{"tagName": "a"}], "tab": {"id": 1}})",
         "Browser `inspect` completed.\n\n- Tab: tab #1: Untitled"},
        {"inspect frames",
         R"({"command": "inspect", "action": {"warnings": [1],
             "frameInteractiveElements": [{"frameId": 0, "interactiveElements": [{"tagName": "a"}]},
                                          {"frameId": 2, "interactiveElements": [{"tagName": "b", "visible": true}]},
                                          {"frameId": 4.0, "interactiveElements": [{"tagName": "c"}]}]}})",
         "Browser `inspect` completed.\n\n- Frames captured: 3 total, 2 embedded\n\nWarnings\n- \n\n"
         "Interactive elements \xE2\x80\x94 frameId=2 \n- <b> | visible=true"},
        {"not an object", "[1, 2]", "Browser `` completed."},
    };
    for (const auto& c : cases) EXPECT_EQ(format_page_result(fixture(c.result), kAgentPageLimits), c.text) << c.name;

    // The same input under the page file's limits differs only in the rect attribute. Its braces
    // are safe from formatting because they arrive as an argument.
    EXPECT_EQ(format_page_result(fixture(kFullExtract), kFullPageLimits),
              fmt::format(kFullExtractText, R"( | rect={"x":1,"y":2.5})"));
}

TEST(BrowserPageText, ElementLines) {
    const elements::ElementOptions agent = kAgentPageLimits.element_options();
    // One character over the limit of 120 for a single text.
    const std::string long_label(121, 'x');
    // An empty ref still prints [ref=], because the key is present, and the missing role leaves
    // two spaces before the tag. An empty label gives way to the text. Attributes follow a fixed
    // order of their own, neither alphabetical nor that of the input. Null is dropped but 0 is a
    // value, and rect does not appear with the agent's options.
    const Golden cases[] = {
        {"visible button", R"({"ref": "e7", "role": "button", "tagName": "button", "label": "Save", "visible": true})",
         "[ref=e7] button <button> Save | visible=true"},
        {"no keys", "{}", "<element>"},
        {"empty ref, text instead of empty label",
         R"({"ref": "", "tagName": "a", "label": "", "text": "More", "checked": "mixed", "expanded": null})",
         R"([ref=]  <a> More | checked="mixed")"},
        {"attribute order and kinds",
         R"({"tagName": "input", "multiple": true, "accept": ".png", "required": true, "validationMessage": "Fill in",
             "rect": {"x": 1}, "selector": "form > input[name=\"q\"]", "pressed": 0})",
         R"(<input> | selector="form > input[name=\"q\"]" | pressed=0 | required=true | validationMessage="Fill in" | accept=".png" | multiple=true)"},
    };
    for (const auto& c : cases) {
        // element_line reports through this counter, so it starts at 0 for every case; none of
        // these texts is long enough to raise it.
        std::size_t shortened = 0;
        EXPECT_EQ(elements::element_line(fixture(c.result), agent, shortened), c.text) << c.name;
        EXPECT_EQ(shortened, 0u) << c.name;
    }

    // Labels and attribute texts are shortened and counted; the selector never is.
    std::size_t shortened = 0;
    // Label and selector have 121 characters and the placeholder exactly 120, which puts one text
    // over the limit, one at it and one outside the rule.
    const nlohmann::json element = {{"tagName", "a"},
                                    {"label", long_label},
                                    {"selector", long_label},
                                    {"placeholder", std::string(120, 'p')}};
    const auto line = elements::element_line(element, agent, shortened);
    EXPECT_EQ(line, fmt::format("<a> {}\xE2\x80\xA6 | selector=\"{}\" | placeholder=\"{}\"", std::string(120, 'x'),
                                long_label, std::string(120, 'p')));
    // Only the label counts: 120 x and an ellipsis. The placeholder just fits.
    EXPECT_EQ(shortened, 1u);
}

std::string text_with(const nlohmann::json& result, const PageLimits& limits = kAgentPageLimits) {
    return format_page_result(result, limits);
}

// Returns the line that says what was cut, without its line break, or an empty string if the text
// has none.
std::string cut_line_of(const std::string& text) {
    const auto start = text.find("- Cut from this text: ");
    if (start == std::string::npos) return {};
    // If the line is the last one, find returns npos; the length is then far too large and substr
    // stops at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

// Builds the expected sentence around the omissions. Callers with several of them join them with
// "; " themselves, in the order of the sections.
std::string cut_line(std::string_view omissions) {
    return fmt::format("- Cut from this text: {}. The full page file has everything.", omissions);
}

// Makes an array of count equal items, enough to pass a cap without writing the list out.
nlohmann::json repeated(std::size_t count, const nlohmann::json& item) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(item);
    return list;
}

TEST(BrowserPageText, AgentLimitsCutAndSayWhat) {
    // Holds built JSON instead of text, unlike Golden, because the lists are generated. An empty
    // cut means that no cut line may appear at all.
    struct Case {
        std::string_view name;
        nlohmann::json result;
        std::string cut;
        std::string_view present;  // a line that must be in the text
        std::string_view absent;   // a line that must not be
    };
    const std::string label120(120, 'l');
    // Headings and labels are tried on both sides of their limit: 40 headings pass silently while
    // 41 are reported as 40 of 41, and likewise for 120 and 121 characters. For options the
    // message gives the remainder, 30 - 25 = 5, and the list itself ends with a line saying so.
    const Case cases[] = {
        {"41 headings", {{"command", "extract"}, {"headings", repeated(41, {{"level", 2}, {"text", "H"}})}},
         cut_line("40 of 41 outline headings"), "\n  - H\n", ""},
        {"40 headings", {{"command", "extract"}, {"headings", repeated(40, {{"text", "H"}})}}, "", "\n- H\n", ""},
        {"25000 Markdown characters", {{"command", "extract"}, {"markdown", std::string(25000, 'm')}},
         cut_line("20000 of 25000 Markdown characters"), "", ""},
        {"30 options",
         {{"command", "inspect"},
          {"action", {{"interactiveElements", {{{"tagName", "select"}, {"options", repeated(30, {{"label", "o"}})}}}}}}},
         cut_line("5 select options after the first 25 of each control"), "\n  - and 5 more options", ""},
        {"label of 121 characters",
         {{"command", "inspect"}, {"action", {{"interactiveElements", {{{"label", label120 + "x"}}}}}}},
         cut_line("1 long texts shortened to 120 characters"), "\xE2\x80\xA6", ""},
        {"label of 120 characters",
         {{"command", "inspect"}, {"action", {{"interactiveElements", {{{"label", label120}}}}}}}, "", "", "\xE2\x80\xA6"},
        {"151 controls", {{"command", "inspect"}, {"action", {{"interactiveElements", repeated(151, {{"ref", "e"}})}}}},
         cut_line("150 of 151 controls"), "", ""},
        {"61 links", {{"command", "extract"}, {"links", repeated(61, {{"text", "t"}})}}, cut_line("60 of 61 links"), "",
         ""},
    };
    for (const auto& c : cases) {
        const auto text = text_with(c.result);
        EXPECT_EQ(cut_line_of(text), c.cut) << c.name;
        if (!c.present.empty()) {
            EXPECT_NE(text.find(c.present), std::string::npos) << c.name;
        }
        // An empty string is found in every text at position 0, so without this guard every case
        // that leaves absent blank would fail.
        if (!c.absent.empty()) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name;
        }
        // The page file keeps everything and says nothing was cut.
        EXPECT_EQ(cut_line_of(text_with(c.result, kFullPageLimits)), "") << c.name;
    }
}

// Counts the places where needle occurs. The searches below start with a line break, which ties
// each match to the beginning of a line.
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// The cut line only claims a number; here the listed items themselves are counted, so that a wrong
// claim cannot pass.
TEST(BrowserPageText, CountsWhatItListed) {
    const auto headings = text_with({{"command", "extract"}, {"headings", repeated(41, {{"level", 1}, {"text", "H"}})}});
    EXPECT_EQ(count_of(headings, "\n- H"), 40u);
    const auto controls = text_with({{"command", "inspect"}, {"action", {{"interactiveElements", repeated(151, {{"ref", "e"}})}}}});
    // Without a role the ref part and the tag are two spaces apart.
    EXPECT_EQ(count_of(controls, "\n- [ref=e]  <element>"), 150u);
    const auto options = text_with(
        {{"command", "inspect"},
         {"action", {{"interactiveElements", {{{"tagName", "select"}, {"options", repeated(30, {{"label", "o"}})}}}}}}});
    // The repeated options carry no index, so each one is written as Option 0 and a single search
    // text finds them all.
    EXPECT_EQ(count_of(options, "\n  - Option 0: o"), 25u);
    const auto markdown = text_with({{"command", "extract"}, {"markdown", std::string(25000, 'm')}});
    // Together the two checks fix the length: 20000 characters follow the heading, and no run of
    // 20001 exists.
    EXPECT_NE(markdown.find("\nMarkdown\n" + std::string(20000, 'm')), std::string::npos);
    EXPECT_EQ(markdown.find(std::string(20001, 'm')), std::string::npos);
}

TEST(BrowserPageText, HeadingIndentIsCapped) {
    // A hostile level must not make the text (or the unbudgeted page file) huge.
    for (const PageLimits* limits : {&kAgentPageLimits, &kFullPageLimits}) {
        // The levels lie far above, just above and exactly at the cap.
        const auto text = text_with({{"command", "extract"},
                                     {"headings", {{{"level", 1000000000000000ULL}, {"text", "Deep"}},
                                                   {{"level", 33}, {"text", "Deeper"}},
                                                   {{"level", 32}, {"text", "Cap"}}}}},
                                    *limits);
        // Two spaces for each level below the first: level 32 gives 31 * 2 = 62. Levels 33 and
        // 1000000000000000 must give the same indent.
        const std::string indent(62, ' ');
        EXPECT_NE(text.find("\n" + indent + "- Deep\n"), std::string::npos);
        EXPECT_NE(text.find("\n" + indent + "- Deeper\n"), std::string::npos);
        // This heading ends the text, so no line break follows it.
        EXPECT_NE(text.find("\n" + indent + "- Cap"), std::string::npos);
        // Three lines with 62 spaces each stay well below 400, so any uncapped indent on the huge
        // level would show here.
        EXPECT_LT(text.size(), 400u);
    }
}

TEST(BrowserPageText, BudgetRefusesWholePiecesSectionBySection) {
    // A copy is changed, so the shared limits stay as they are for the other tests.
    PageLimits small = kAgentPageLimits;
    // Header "Browser `inspect` completed." costs 29; 30 characters are left.
    small.max_chars = 29 + 1500 + 30;
    const auto text = text_with({{"command", "inspect"},
                                 {"action", {{"warnings", {std::string(200, 'w')}},
                                             {"interactiveElements", {{{"tagName", "a"}}}}}}},
                                small);
    // The 200-character warning does not fit into 30, so it is refused whole and its title goes
    // with it. The next section is still tried: a blank line, its title and "- <a>" cost 1 + 21 +
    // 6 = 28 with their line breaks and fit.
    EXPECT_EQ(text, "Browser `inspect` completed.\n" + cut_line("0 of 1 warnings") + "\n\nInteractive elements\n- <a>");

    // A header beyond the budget leaves no room: every counted section records 0 of its total.
    PageLimits tiny = kAgentPageLimits;
    // 100 is less than the 1500 that are set aside, so nothing is left for any section, though the
    // header is still written.
    tiny.max_chars = 100;
    const auto extract = text_with({{"command", "extract"},
                                    {"title", "T"},
                                    {"headings", {{{"text", "a"}}, {{"text", "b"}}}},
                                    {"markdown", "abc"},
                                    {"warnings", {"w"}},
                                    {"interactiveElements", {{{"tagName", "a"}}}},
                                    {"links", {{{"text", "l"}}}}},
                                   tiny);
    // The page title is dropped as well but goes unmentioned, because it is not one of the counted
    // sections. The omissions follow the order of the sections in the text.
    EXPECT_EQ(extract, "Extracted page\n" + cut_line("0 of 2 outline headings; 0 of 3 Markdown characters; "
                                                     "0 of 1 warnings; 0 of 1 controls; 0 of 1 links"));
    const auto search = text_with(
        {{"command", "search"}, {"query", "q"}, {"searchResults", {{"results", {{{"title", "t"}}}}}}}, tiny);
    EXPECT_EQ(search, "Search results for: q\n" + cut_line("0 of 1 search results"));

    // Here the budget is ample and only the cap on headings is 0; the report reads the same as
    // when the budget runs out.
    PageLimits no_headings = kAgentPageLimits;
    no_headings.max_headings = 0;
    EXPECT_EQ(cut_line_of(text_with({{"command", "extract"}, {"headings", {{{"text", "a"}}}}}, no_headings)),
              cut_line("0 of 1 outline headings"));
}

TEST(BrowserPageText, AgentTextStaysWithinItsBudget) {
    // Two-byte characters, so that counting bytes instead of characters would show.
    std::string wide_label;
    // 300 characters in 600 bytes, also well over the length allowed for a single text.
    for (int i = 0; i < 300; ++i) wide_label += "\xC3\xA9";
    nlohmann::json elements = nlohmann::json::array();
    for (int i = 0; i < 400; ++i) {
        elements.push_back({{"ref", fmt::format("e{}", i)}, {"tagName", "button"}, {"label", wide_label}});
    }
    // Every list exceeds its cap or the budget; the warnings alone come to 300 * 200 = 60000
    // characters.
    const nlohmann::json result = {
        {"command", "extract"},
        {"url", "https://big.test/"},
        {"headings", repeated(500, {{"level", 2}, {"text", wide_label}})},
        {"markdown", std::string(50000, 'm')},
        {"warnings", repeated(300, std::string(200, 'w'))},
        {"interactiveElements", elements},
        {"links", repeated(500, {{"text", wide_label}, {"url", "https://big.test/x"}})},
    };
    const auto text = text_with(result);
    const auto cut = cut_line_of(text);
    // Stops the test here if nothing was cut, since the sum below relies on the cut line being
    // there.
    ASSERT_FALSE(cut.empty());
    std::size_t characters = 0;
    // In UTF-8 every byte after the first of a character has the form 10xxxxxx; skipping those
    // bytes counts characters.
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
    // The cut line and its line break are paid from the 1500 set aside, so they are taken off
    // first. The rest has to fit into 32000 - 1500 = 30500. The line is plain ASCII, so its size
    // in bytes is its number of characters.
    EXPECT_LE(characters - cut.size() - 1, 32000u - 1500u);
    // Keeps the upper bound from being met by a text that dropped nearly everything.
    EXPECT_GT(characters, 20000u);
}

} // namespace
} // namespace tovalo::services::agent_tools::user_browser::results::page
