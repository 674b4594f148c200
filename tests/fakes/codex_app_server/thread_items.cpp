#include "thread_items.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace tovalo::fakes::codex_app_server {

using json = nlohmann::json;

namespace {

// The cursor text of the page that starts `offset` envelopes from the newest.
std::string items_cursor_name(const json& history, std::size_t offset) {
    const json names = history.value("cursor_names", json::object());
    const std::string key = std::to_string(offset);
    if (names.is_object() && names.contains(key) && names[key].is_string()) return names[key].get<std::string>();
    return "c" + std::to_string(offset);
}

// The offset a cursor text names; the first offset when two share a name.
std::optional<std::size_t> items_cursor_offset(const json& history, const std::string& text, std::size_t total) {
    for (std::size_t offset = 0; offset <= total; ++offset) {
        if (items_cursor_name(history, offset) == text) return offset;
    }
    return std::nullopt;
}

json items_error(const json& id, int code, const std::string& message) {
    return json{{"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

} // namespace

std::optional<json> thread_items_answer(const json& scenario, const json& message, json& attempts) {
    if (!scenario.is_object() || !message.is_object()) return std::nullopt;
    const auto store = scenario.find("thread_items");
    if (store == scenario.end() || !store->is_object()) return std::nullopt;
    const auto method = message.find("method");
    if (method == message.end() || *method != "thread/items/list" || !message.contains("id")) return std::nullopt;

    const json id = message["id"];
    const json params = message.value("params", json::object());
    if (!params.is_object() || !params.contains("threadId") || !params["threadId"].is_string()) {
        return items_error(id, -32602, "thread/items/list needs a threadId");
    }
    const std::string thread_id = params["threadId"].get<std::string>();
    const auto found = store->find(thread_id);
    if (found == store->end() || !found->is_object()) {
        return items_error(id, -32600, "thread not found: " + thread_id);
    }
    const json& history = *found;
    const json cursor = params.value("cursor", json());
    if (cursor.is_null()) attempts[thread_id] = attempts.value(thread_id, 0) + 1;
    const int attempt = attempts.value(thread_id, 1);
    if (history.value("no_data", false)) {
        return json{{"id", id}, {"result", {{"turnSummaries", json::array()}}}};
    }

    // Newest first; an envelope with "visible_from_attempt" k shows only from
    // the k-th request without a cursor on.
    json newest_first = json::array();
    const json stored = history.value("envelopes", json::array());
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        if (it->value("visible_from_attempt", 1) > attempt) continue;
        json envelope = *it;
        envelope.erase("visible_from_attempt");
        newest_first.push_back(std::move(envelope));
    }
    std::size_t offset = 0;
    if (cursor.is_string()) {
        const auto named = items_cursor_offset(history, cursor.get<std::string>(), newest_first.size());
        if (!named) return items_error(id, -32600, "unknown cursor: " + cursor.get<std::string>());
        offset = *named;
    }
    const std::size_t limit = std::max<std::size_t>(1, params.value("limit", std::size_t{100}));
    const std::size_t end = std::min(newest_first.size(), offset + limit);
    json data = json::array();
    std::unordered_set<std::string> turns;
    for (std::size_t index = offset; index < end; ++index) {
        if (newest_first[index].contains("turnId") && newest_first[index]["turnId"].is_string()) {
            turns.insert(newest_first[index]["turnId"].get<std::string>());
        }
        data.push_back(newest_first[index]);
    }
    json summaries = json::array();
    for (const json& summary : history.value("turnSummaries", json::array())) {
        if (summary.contains("turnId") && summary["turnId"].is_string() &&
            turns.contains(summary["turnId"].get<std::string>())) {
            summaries.push_back(summary);
        }
    }
    json result = {{"data", std::move(data)}, {"turnSummaries", std::move(summaries)}};
    result["nextCursor"] = end < newest_first.size() ? json(items_cursor_name(history, end)) : json();
    if (history.contains("next_cursor_override")) result["nextCursor"] = history["next_cursor_override"];
    return json{{"id", id}, {"result", std::move(result)}};
}

} // namespace tovalo::fakes::codex_app_server
