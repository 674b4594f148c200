/*
 * Reads one web search item as loosely shaped JSON and derives two independent results from it:
 * the structured facts and the text report. Both go through the same small lookups, which return
 * nothing for a missing key, a wrong type or a blank text, so malformed input thins out the
 * result. For the facts the action is asked first, and the item's own queries only when the action
 * gave neither a query nor a subject. The report is collected as lines in a fixed order, joined
 * once at the end and then bounded.
 */
#include "agents/codex/rows/text/web_search.hpp"

#include "agents/codex/rows/text/truncation.hpp"
#include "chat/timeline/tool_output/tool_output.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace tovalo::agents::codex::rows::text::web_search {

using chat::contracts::ChatToolCategory;
using chat::contracts::ChatToolSubject;

namespace {

// Tried in this order under each source, so the order here is the order of the blocks in the
// report. The plural "results" is not among them; it has its own section.
constexpr std::array<std::string_view, 7> kCapturedContentKeys{"output",   "result",   "content", "contents",
                                                               "text",     "markdown", "data"};

// Gives a pointer into the caller's JSON, valid only while that JSON lives unchanged. Null covers
// both a non-object and a missing key; a member that is JSON null still comes back as a pointer,
// so callers check the type themselves.
const nlohmann::json* web_search_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member that is text with non-white content, trimmed.
std::optional<std::string> web_search_text(const nlohmann::json* object, std::string_view key) {
    if (object == nullptr) return std::nullopt;
    const nlohmann::json* member = web_search_member(*object, key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(member->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

const nlohmann::json* web_search_object_member(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = web_search_member(object, key);
    return member != nullptr && member->is_object() ? member : nullptr;
}

bool web_search_same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void web_search_blank_line_after_content(std::vector<std::string>& lines) {
    if (!lines.empty()) lines.emplace_back();
}

// The query of the action, or the subject it acted on; none sends the caller
// to the item's own queries.
std::optional<std::string> web_search_action_facts(const nlohmann::json& action, WebSearchFacts& facts) {
    const auto url = web_search_text(&action, "url");
    const auto type = web_search_text(&action, "type");
    const auto query_of_action = [&] {
        auto query = non_empty_string_field(action);
        return query ? query : first_string_from_array_field(action);
    };
    // An action without a type matches none of these comparisons and reaches the general case at
    // the end.
    if (type == "search") return query_of_action();
    if (type == "openPage" || type == "open_page") {
        // A subject and a query are never both set: a page action returns no query, and
        // web_search_facts asks the item for one only if the subject is missing too, as with a
        // page action that has no URL.
        if (url) facts.tool.subject = ChatToolSubject{ChatToolSubject::OpenPage{*url}};
        return std::nullopt;
    }
    if (type == "findInPage" || type == "find_in_page") {
        // The pattern decides the subject: with one, the URL is optional extra data; without one,
        // the URL alone makes a FindIn.
        if (auto pattern = web_search_text(&action, "pattern")) {
            facts.tool.subject = ChatToolSubject{ChatToolSubject::FindText{std::move(*pattern), url}};
        } else if (url) {
            facts.tool.subject = ChatToolSubject{ChatToolSubject::FindIn{*url}};
        }
        return std::nullopt;
    }
    // For other types the URL is the last resort as the query, so an action of unknown type with
    // only a "url" shows that URL.
    auto query = query_of_action();
    return query ? query : url;
}

// Looks for "query", then "search_query" on the item, then for the same two inside "input". The
// first non-blank text wins, so an item query of " cats " gives "cats" whatever the input holds.
std::optional<std::string> web_search_item_query(const nlohmann::json& item) {
    if (auto query = non_empty_string_field(item)) return query;
    if (auto query = first_search_query(web_search_member(item, "search_query"))) return query;
    const nlohmann::json* input = web_search_object_member(item, "input");
    if (input == nullptr) return std::nullopt;
    if (auto query = non_empty_string_field(*input)) return query;
    return first_search_query(web_search_member(*input, "search_query"));
}

void web_search_captured_content(std::vector<std::string>& lines, const nlohmann::json& item, bool& added) {
    const std::array<std::pair<std::string_view, const nlohmann::json*>, 3> sources{{
        {"Payload", &item},
        {"Action", web_search_member(item, "action")},
        {"Input", web_search_member(item, "input")},
    }};
    for (const auto& [label, source] : sources) {
        if (source == nullptr) continue;
        for (const std::string_view key : kCapturedContentKeys) {
            const nlohmann::json* value = web_search_member(*source, key);
            if (value == nullptr || value->is_null()) continue;
            web_search_blank_line_after_content(lines);
            lines.push_back(fmt::format("{} {}:", label, key));
            // Non-blank text is shown trimmed; numbers, arrays, objects and also blank strings go
            // through the JSON renderer. An item with "output": " ok " adds the lines "Payload
            // output:" and "ok".
            const bool text = value->is_string() && !utils::text::is_blank(value->get_ref<const std::string&>());
            lines.push_back(text ? std::string(utils::text::trim(value->get_ref<const std::string&>()))
                                 : chat::timeline::tool_output::exit_code::render_json_value(*value));
            added = true;
        }
    }
}

} // namespace

std::optional<std::string> non_empty_string_field(const nlohmann::json& object) {
    return web_search_text(&object, "query");
}

std::optional<std::string> first_string_from_array_field(const nlohmann::json& object) {
    const nlohmann::json* queries = web_search_member(object, "queries");
    if (queries == nullptr || !queries->is_array()) return std::nullopt;
    auto items = string_array_items(*queries);
    if (items.empty()) return std::nullopt;
    return std::move(items.front());
}

std::optional<std::string> first_search_query(const nlohmann::json* value) {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    for (const auto& element : *value) {
        // An object is matched by its "q" and a string by itself; elements with neither are passed
        // over, so [{"q": " "}, "cats"] gives "cats".
        if (auto q = web_search_text(&element, "q")) return q;
        if (element.is_string() && !utils::text::is_blank(element.get_ref<const std::string&>())) {
            return std::string(utils::text::trim(element.get_ref<const std::string&>()));
        }
    }
    return std::nullopt;
}

WebSearchFacts web_search_facts(const nlohmann::json& item) {
    WebSearchFacts facts;
    facts.tool.category = ChatToolCategory::WebSearch;
    facts.tool.output_status = chat::contracts::ChatToolOutputStatus::Success;
    const nlohmann::json* action = web_search_object_member(item, "action");
    if (action != nullptr) {
        facts.query = web_search_action_facts(*action, facts);
        if (auto url = web_search_text(action, "url");
            url && (url->starts_with("http://") || url->starts_with("https://"))) {
            facts.tool.url = std::move(*url);
        }
    }
    if (!facts.query && !facts.tool.subject) facts.query = web_search_item_query(item);
    return facts;
}

// A title "Cats" with the domain "example.org" gives "Cats — example.org". A result with neither
// title nor URL has no label, even if it has a domain, and the report leaves it out.
std::optional<std::string> web_search_result_label(const nlohmann::json& result) {
    auto label = web_search_text(&result, "title");
    if (!label) label = web_search_text(&result, "url");
    if (!label) return std::nullopt;
    const auto domain = web_search_text(&result, "domain");
    if (domain && !web_search_same_ignoring_ascii_case(*domain, *label)) {
        return fmt::format("{} \u2014 {}", *label, *domain);
    }
    return label;
}

void push_non_empty_field(std::vector<std::string>& lines, std::string_view label, const nlohmann::json& object,
                          std::string_view key) {
    if (auto text = web_search_text(&object, key)) lines.push_back(fmt::format("{}: {}", label, *text));
}

void push_indented_result_field(std::vector<std::string>& lines, const nlohmann::json& object, std::string_view key) {
    if (auto text = web_search_text(&object, key)) lines.push_back(fmt::format("   {}", *text));
}

std::vector<std::string> string_array_items(const nlohmann::json& array) {
    std::vector<std::string> items;
    if (!array.is_array()) return items;
    for (const auto& element : array) {
        if (!element.is_string()) continue;
        const std::string_view trimmed = utils::text::trim(element.get_ref<const std::string&>());
        if (!trimmed.empty()) items.emplace_back(trimmed);
    }
    return items;
}

void append_string_array_details(std::vector<std::string>& lines, std::string_view label,
                                 const nlohmann::json* value) {
    if (value == nullptr) return;
    // A value that is not an array gives no items, so neither the heading nor the blank line is
    // written.
    const auto items = string_array_items(*value);
    if (items.empty()) return;
    web_search_blank_line_after_content(lines);
    lines.push_back(fmt::format("{}:", label));
    for (const auto& item : items) lines.push_back(fmt::format("- {}", item));
}

void append_search_query_details(std::vector<std::string>& lines, const nlohmann::json* value) {
    if (value == nullptr || !value->is_array() || value->empty()) return;
    web_search_blank_line_after_content(lines);
    lines.emplace_back("Search queries:");
    for (const auto& element : *value) {
        if (element.is_object()) {
            // An object's text is taken from "q" first, then "query". Its domains are listed even
            // without a text: {"q": "cats", "domains": ["a.org"]} gives "- cats", an empty line, "
            // Domains:" and "- a.org".
            auto query = web_search_text(&element, "q");
            if (!query) query = web_search_text(&element, "query");
            if (query) lines.push_back(fmt::format("- {}", *query));
            if (const nlohmann::json* domains = web_search_member(element, "domains")) {
                append_string_array_details(lines, "  Domains", domains);
            }
        } else if (element.is_string() && !utils::text::is_blank(element.get_ref<const std::string&>())) {
            lines.push_back(fmt::format("- {}", utils::text::trim(element.get_ref<const std::string&>())));
        }
    }
}

std::optional<std::string> extract_web_search_details(const nlohmann::json& item) {
    std::vector<std::string> lines;
    const nlohmann::json* results = web_search_member(item, "results");
    // Only an array counts as listed results. An empty one still does: it gives "No results
    // returned" and also suppresses the not-captured line at the end.
    const bool results_listed = results != nullptr && results->is_array();
    if (results_listed) {
        const std::size_t count = results->size();
        lines.push_back(count == 0   ? std::string("No results returned")
                        : count == 1 ? std::string("Found 1 result")
                                     : fmt::format("Found {} results", count));
        // Both this short list and the longer one below number results by position and skip those
        // without a label, so three results with an unlabelled second read "1." here, and "1." and
        // "3." below.
        for (std::size_t i = 0; i < kSummaryResults && i < count; ++i) {
            if (auto label = web_search_result_label((*results)[i])) lines.push_back(fmt::format("{}. {}", i + 1, *label));
        }
        lines.emplace_back();
    }
    push_non_empty_field(lines, "Status", item, "status");
    push_non_empty_field(lines, "State", item, "state");
    if (const nlohmann::json* action = web_search_member(item, "action")) {
        push_non_empty_field(lines, "Action", *action, "type");
        push_non_empty_field(lines, "Query", *action, "query");
        push_non_empty_field(lines, "URL", *action, "url");
        push_non_empty_field(lines, "Pattern", *action, "pattern");
        append_string_array_details(lines, "Queries", web_search_member(*action, "queries"));
    }
    append_search_query_details(lines, web_search_member(item, "search_query"));
    if (const nlohmann::json* input = web_search_member(item, "input")) {
        push_non_empty_field(lines, "Input query", *input, "query");
        append_search_query_details(lines, web_search_member(*input, "search_query"));
    }
    if (results_listed && !results->empty()) {
        // The summary ends with an empty line, so another is added only when something was written
        // after it.
        if (lines.empty() || !lines.back().empty()) lines.emplace_back();
        lines.emplace_back("Results:");
        for (std::size_t i = 0; i < kListedResults && i < results->size(); ++i) {
            const nlohmann::json& result = (*results)[i];
            auto label = web_search_result_label(result);
            if (!label) continue;
            lines.push_back(fmt::format("{}. {}", i + 1, *label));
            push_indented_result_field(lines, result, "url");
            push_indented_result_field(lines, result, "snippet");
        }
    }
    bool captured = false;
    web_search_captured_content(lines, item, captured);
    if (!results_listed && !captured) {
        web_search_blank_line_after_content(lines);
        lines.emplace_back(kNotCapturedLine);
    }
    // The bound keeps the end, so an overlong report loses its count and status lines first.
    // Trimming also removes the empty line that ends a report made only of "No results returned".
    return truncation::truncate_activity_details(fmt::format("{}", fmt::join(lines, "\n")));
}

} // namespace tovalo::agents::codex::rows::text::web_search
