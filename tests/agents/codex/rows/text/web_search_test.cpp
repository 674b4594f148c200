/*
 * Checks how a web search item, given as JSON, becomes structured facts, a label for one result
 * and a readable text report. Tables of items go through web_search_facts, web_search_result_label
 * and extract_web_search_details, and the last test covers the string array helpers. Blank strings
 * and numbers are mixed into the query lists to show that they are passed over and the next usable
 * entry is taken.
 */
#include "agents/codex/rows/text/web_search.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::rows::text::web_search {
namespace {

using chat::contracts::ChatToolCategory;
using chat::contracts::ChatToolOutputStatus;
using chat::contracts::ChatToolSubject;
using nlohmann::json;

// The query is looked for in the action first, then in the item's query, search_query or input. An
// open or find action that has its url or pattern gives a subject and no query; without them it
// falls back to the item's query, as the openPage case with "q" shows.
TEST(WebSearchDetails, FactsFromTheActionElseTheItem) {
    struct Case {
        std::string item;
        std::optional<std::string> query;
        std::optional<ChatToolSubject> subject;
        // Expected for http and https addresses. The ftp page below keeps its subject but gets no
        // link.
        std::optional<std::string> link;
    };
    // A find action is judged by the fields it has: a pattern gives FindText, with the url added
    // when there is one, and a url alone gives FindIn. Both spellings of a type are accepted, such
    // as open_page and openPage. For the type "other" the url itself serves as the query.
    const Case cases[] = {
        {R"({"action":{"type":"search","query":" tide tables "}})", "tide tables", std::nullopt, std::nullopt},
        {R"({"action":{"type":"search","queries":[" ", 3, "second"]}})", "second", std::nullopt, std::nullopt},
        {R"({"action":{"type":"search"},"query":"fallback"})", "fallback", std::nullopt, std::nullopt},
        {R"({"action":{"type":"open_page","url":"https://a.example/x"}})", std::nullopt,
         ChatToolSubject{ChatToolSubject::OpenPage{"https://a.example/x"}}, "https://a.example/x"},
        {R"({"action":{"type":"openPage","url":"ftp://a.example/x"}})", std::nullopt,
         ChatToolSubject{ChatToolSubject::OpenPage{"ftp://a.example/x"}}, std::nullopt},
        {R"({"action":{"type":"openPage"},"query":"q"})", "q", std::nullopt, std::nullopt},
        {R"({"action":{"type":"find_in_page","pattern":"needle"}})", std::nullopt,
         ChatToolSubject{ChatToolSubject::FindText{"needle", std::nullopt}}, std::nullopt},
        {R"({"action":{"type":"findInPage","pattern":"needle","url":"http://p.example"}})", std::nullopt,
         ChatToolSubject{ChatToolSubject::FindText{"needle", "http://p.example"}}, "http://p.example"},
        {R"({"action":{"type":"find_in_page","url":"http://p.example"}})", std::nullopt,
         ChatToolSubject{ChatToolSubject::FindIn{"http://p.example"}}, "http://p.example"},
        {R"({"action":{"type":"find_in_page"},"query":"item query"})", "item query", std::nullopt, std::nullopt},
        {R"({"action":{"type":"other","url":"mailto:x"}})", "mailto:x", std::nullopt, std::nullopt},
        {R"({"action":{"query":"typeless"}})", "typeless", std::nullopt, std::nullopt},
        {R"({"search_query":[{"q":" "},"second"]})", "second", std::nullopt, std::nullopt},
        {R"({"search_query":[{"query":"no q"}, {"q":"with q"}]})", "with q", std::nullopt, std::nullopt},
        {R"({"input":{"query":"input query"}})", "input query", std::nullopt, std::nullopt},
        {R"({"input":{"search_query":["from input"]}})", "from input", std::nullopt, std::nullopt},
        {R"({"action":"search","query":" "})", std::nullopt, std::nullopt, std::nullopt},
        {R"({})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto facts = web_search_facts(json::parse(c.item));
        EXPECT_EQ(facts.query, c.query) << c.item;
        EXPECT_EQ(facts.tool.subject, c.subject) << c.item;
        EXPECT_EQ(facts.tool.url, c.link) << c.item;
        // Category and status hold for the empty item too, so neither depends on finding a query.
        EXPECT_EQ(facts.tool.category, ChatToolCategory::WebSearch) << c.item;
        EXPECT_EQ(facts.tool.output_status, ChatToolOutputStatus::Success) << c.item;
    }
}

// A domain is appended to the title unless it repeats it without regard to case: "docs" adds
// nothing to "Docs", while "Wiki" does. A blank title gives way to the url, and a snippet alone
// makes no label.
TEST(WebSearchDetails, ResultLabels) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"title":"Docs","domain":"docs"})", "Docs"},
        {R"({"title":"Docs","domain":"Wiki"})", "Docs \u2014 Wiki"},
        {R"({"title":" ","url":"https://u.example"})", "https://u.example"},
        {R"({"snippet":"only a snippet"})", std::nullopt},
        {R"({"title":"T","domain":" "})", "T"},
    };
    for (const auto& [result, label] : cases) EXPECT_EQ(web_search_result_label(json::parse(result)), label) << result;
}

TEST(WebSearchDetails, Reports) {
    // An empty results array means that nothing was found, while an item with no results or
    // payload gets the line about content not being stored. Results keep their original position:
    // in the case with two, the first has no label and is left out, yet the count stays 2 and the
    // other is still number 2. Object payloads print with sorted keys because nlohmann::json
    // stores objects in key order.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"action":{"type":"search","query":"tide tables"}})",
         "Action: search\nQuery: tide tables\n\nCaptured result content: not stored in this session entry."},
        {R"({"results":[]})", "No results returned"},
        {R"({"results":[{"title":"Only","url":"https://o.example","snippet":" s "}]})",
         "Found 1 result\n1. Only\n\nResults:\n1. Only\n   https://o.example\n   s"},
        {R"({"results":[{"snippet":"x"},{"url":"https://b.example"}],"status":"completed","state":" "})",
         "Found 2 results\n2. https://b.example\n\nStatus: completed\n\nResults:\n2. https://b.example\n"
         "   https://b.example"},
        {R"({"action":{"type":"search","queries":["a"," ","b",1]}})",
         "Action: search\n\nQueries:\n- a\n- b\n\nCaptured result content: not stored in this session entry."},
        {R"({"search_query":[{"q":"one","domains":["d.example"]},"two",3,{"query":" "}]})",
         "Search queries:\n- one\n\n  Domains:\n- d.example\n- two\n\n"
         "Captured result content: not stored in this session entry."},
        {R"({"input":{"query":"iq","search_query":["s"]}})",
         "Input query: iq\n\nSearch queries:\n- s\n\nCaptured result content: not stored in this session entry."},
        {R"({"result":{"b":[1],"a":1}})", "Payload result:\n{\n  \"a\": 1,\n  \"b\": [\n    1\n  ]\n}"},
        {R"({"output":"   "})", "Payload output:\n\"   \""},
        {R"({"output":null,"action":{"type":"open_page","text":" page text "},"input":{"data":2}})",
         "Action: open_page\n\nAction text:\npage text\n\nInput data:\n2"},
        {R"({})", "Captured result content: not stored in this session entry."},
    };
    for (const auto& [item, report] : cases) EXPECT_EQ(extract_web_search_details(json::parse(item)), report) << item;
}

// Results 11 and 12 appear in the count alone. Having only a title, the listed ones take one line,
// with no url or snippet below.
TEST(WebSearchDetails, TwelveResultsListTwoInTheSummaryAndTenBelow) {
    json item = {{"results", json::array()}};
    for (int i = 1; i <= 12; ++i) item["results"].push_back({{"title", "R" + std::to_string(i)}});
    std::string expected = "Found 12 results\n1. R1\n2. R2\n\nResults:";
    for (int i = 1; i <= 10; ++i) expected += "\n" + std::to_string(i) + ". R" + std::to_string(i);
    EXPECT_EQ(extract_web_search_details(item), expected);
}

TEST(WebSearchDetails, LongReportsKeepTheirEnd) {
    // This is 12102 characters. The cut keeps the last 12000, which are 11999 times "a" and the
    // "Z", so the heading of the payload is lost as well as the "B". The text ends without a
    // quote: a string with content is printed raw, unlike the blank output in Reports.
    const std::string long_text = "B" + std::string(12100, 'a') + "Z";
    const auto report = extract_web_search_details(json{{"output", long_text}});
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, std::string(11999, 'a') + "Z" + "\n\n... (truncated)");
}

TEST(WebSearchDetails, StringArrayDetails) {
    std::vector<std::string> lines;
    // With no usable string in the array, not even the label may be written.
    const json none = json::parse(R"([" ", 1, {"a":"b"}])");
    append_string_array_details(lines, "Label", &none);
    EXPECT_TRUE(lines.empty());
    const json some = json::parse(R"([" x ", 2, "y"])");
    append_string_array_details(lines, "Label", &some);
    EXPECT_EQ(lines, (std::vector<std::string>{"Label:", "- x", "- y"}));
    // Appending to lines that already hold something first adds an empty separator: 3 lines, the
    // separator, the label and 2 items make 7.
    append_string_array_details(lines, "Again", &some);
    EXPECT_EQ(lines.size(), 7U);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(string_array_items(json::parse(R"([" a ", null, "", "b"])")), (std::vector<std::string>{"a", "b"}));
    // A bare string is not treated as an array of one.
    EXPECT_TRUE(string_array_items(json::parse(R"("a")")).empty());
}

} // namespace
} // namespace tovalo::agents::codex::rows::text::web_search
