// The pieces of a Codex "webSearch" item that the timeline shows: the query,
// what the search acted on and its link (the facts), and a plain-text report
// of the search (result count, top results, action, queries, captured content).
#pragma once

#include "chat/contracts/timeline_tool.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::rows::text::web_search {

inline constexpr std::size_t kSummaryResults = 2;
inline constexpr std::size_t kListedResults = 10;
inline constexpr std::string_view kNotCapturedLine = "Captured result content: not stored in this session entry.";

struct WebSearchFacts {
    std::optional<std::string> query;
    // A completed web search with its subject and, for http and https URLs, its link.
    chat::contracts::ChatTimelineTool tool;

    bool operator==(const WebSearchFacts&) const = default;
};

WebSearchFacts web_search_facts(const nlohmann::json& item);

// The report, bounded as activity details are; none when it is blank.
std::optional<std::string> extract_web_search_details(const nlohmann::json& item);

// "title", else "url"; "{label} — {domain}" when the domain is not the label
// apart from ASCII case.
std::optional<std::string> web_search_result_label(const nlohmann::json& result);

// The first element of a non-empty array with a non-blank "q", or that is a non-blank text.
std::optional<std::string> first_search_query(const nlohmann::json* value);

// The object's "query", trimmed, when it is non-blank text.
std::optional<std::string> non_empty_string_field(const nlohmann::json& object);

// The first non-blank text of the object's "queries", trimmed.
std::optional<std::string> first_string_from_array_field(const nlohmann::json& object);

// "{label}: {text}" when object[key] is non-blank text.
void push_non_empty_field(std::vector<std::string>& lines, std::string_view label, const nlohmann::json& object,
                          std::string_view key);

// Three spaces and the text when object[key] is non-blank text.
void push_indented_result_field(std::vector<std::string>& lines, const nlohmann::json& object, std::string_view key);

// "Search queries:" and one "- {}" line per query, each object's domains below it.
void append_search_query_details(std::vector<std::string>& lines, const nlohmann::json* value);

// "{label}:" and one "- {}" line per non-blank text of the array; nothing
// when the array has none. A blank line first when lines came before.
void append_string_array_details(std::vector<std::string>& lines, std::string_view label,
                                 const nlohmann::json* value);

// The string items of an array, trimmed, without the blank ones; other items skipped.
std::vector<std::string> string_array_items(const nlohmann::json& array);

} // namespace tovalo::agents::codex::rows::text::web_search
