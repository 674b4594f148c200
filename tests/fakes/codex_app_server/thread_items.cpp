/*
 * Answers "thread/items/list" requests out of the scenario's JSON and keeps no state of its own:
 * the count of requests per thread lives in the caller's `attempts`. That count decides which
 * envelopes are visible; they are turned newest first and one page is cut from them, starting at
 * the offset the cursor names. The two cursor helpers have to agree, because the text written for
 * the end of one page comes back as the start of the next.
 */
#include "thread_items.hpp"

#include <algorithm>
#include <cctype>
#include <vector>
#include <string>
#include <unordered_set>

namespace tovalo::fakes::codex_app_server {

using json = nlohmann::json;

namespace {

// The cursor text of the page that starts `offset` envelopes from the newest.
std::string items_cursor_name(const json& history, std::size_t offset) {
    // "cursor_names" maps decimal offsets to texts. With {"2": "page-b"} offset 2 is called
    // "page-b", while offset 4 keeps the default "c4".
    const auto names = history.find("cursor_names");
    const std::string key = std::to_string(offset);
    if (names != history.end() && names->is_object()) {
        const auto named = names->find(key);
        if (named != names->end() && named->is_string()) return named->get<std::string>();
    }
    return "c" + key;
}

// The offset a cursor text names; the first offset when two share a name.
std::optional<std::size_t> items_cursor_offset(const json& history, const std::string& text, std::size_t total) {
    const auto names = history.find("cursor_names");
    if (names == history.end() || !names->is_object() || names->empty()) {
        // Only default names: "c<n>" names offset n (histories of thousands of pages stay cheap).
        if (text.size() < 2 || text.size() > 12 || text[0] != 'c' || !std::all_of(text.begin() + 1, text.end(), ::isdigit)) {
            return std::nullopt;
        }
        // At most eleven digits get here, which fits a 64-bit unsigned long, so stoul does not
        // throw.
        const std::size_t offset = std::stoul(text.substr(1));
        // Writing the number back refuses other spellings: "c007" parses to 7 but would have been
        // written "c7". An offset equal to `total` is accepted and yields an empty page.
        if (offset > total || "c" + std::to_string(offset) != text) return std::nullopt;
        return offset;
    }
    // Custom names are looked up by naming each offset in turn, so an offset without a name of its
    // own is still found by its default text.
    for (std::size_t offset = 0; offset <= total; ++offset) {
        if (items_cursor_name(history, offset) == text) return offset;
    }
    return std::nullopt;
}

json items_error(const json& id, int code, const std::string& message) {
    return json{{"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

} // namespace

// `attempts` must be a JSON object, since value() throws on other types, null included.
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
    // Pages fetched with a cursor keep the current attempt number. The visible envelopes, and so
    // the offsets behind the cursors, then stay the same while a client pages through.
    if (cursor.is_null()) attempts[thread_id] = attempts.value(thread_id, 0) + 1;
    const int attempt = attempts.value(thread_id, 1);
    if (history.value("no_data", false)) {
        return json{{"id", id}, {"result", {{"turnSummaries", json::array()}}}};
    }

    // Newest first; an envelope with "visible_from_attempt" k shows only from
    // the k-th request without a cursor on.
    std::vector<const json*> newest_first;
    // Static, so that the reference below stays valid without copying the stored array;
    // `newest_first` holds pointers into that array.
    static const json no_envelopes = json::array();
    const auto stored_at = history.find("envelopes");
    const json& stored = stored_at != history.end() && stored_at->is_array() ? *stored_at : no_envelopes;
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        // An envelope with the value 2 is left out of the first listing and appears from the
        // second on.
        if (it->value("visible_from_attempt", 1) > attempt) continue;
        newest_first.push_back(&*it);
    }
    std::size_t offset = 0;
    if (cursor.is_string()) {
        const auto named = items_cursor_offset(history, cursor.get<std::string>(), newest_first.size());
        if (!named) return items_error(id, -32600, "unknown cursor: " + cursor.get<std::string>());
        offset = *named;
    }
    // A limit of 0 is raised to 1, so that a page always moves forward.
    const std::size_t limit = std::max<std::size_t>(1, params.value("limit", std::size_t{100}));
    const std::size_t end = std::min(newest_first.size(), offset + limit);
    json data = json::array();
    std::unordered_set<std::string> turns;
    for (std::size_t index = offset; index < end; ++index) {
        json envelope = *newest_first[index];
        // Removed from the copy only: the key steers the fake and is not part of the answer.
        envelope.erase("visible_from_attempt");
        if (envelope.contains("turnId") && envelope["turnId"].is_string()) {
            turns.insert(envelope["turnId"].get<std::string>());
        }
        data.push_back(std::move(envelope));
    }
    json summaries = json::array();
    static const json no_summaries = json::array();
    const auto summaries_at = history.find("turnSummaries");
    const json& stored_summaries =
        summaries_at != history.end() && summaries_at->is_array() ? *summaries_at : no_summaries;
    // Only turns with an envelope on this page get their summary, in stored order. A turn split
    // over two pages has it on both.
    for (const json& summary : stored_summaries) {
        if (summary.contains("turnId") && summary["turnId"].is_string() &&
            turns.contains(summary["turnId"].get<std::string>())) {
            summaries.push_back(summary);
        }
    }
    json result = {{"data", std::move(data)}, {"turnSummaries", std::move(summaries)}};
    // With 5 visible envelopes and a limit of 2, pages end at 2, 4 and 5, so the cursors are "c2",
    // "c4" and null.
    result["nextCursor"] = end < newest_first.size() ? json(items_cursor_name(history, end)) : json();
    // Applied last and on each page of the thread, so it also replaces the null of the last page.
    if (history.contains("next_cursor_override")) result["nextCursor"] = history["next_cursor_override"];
    return json{{"id", id}, {"result", std::move(result)}};
}

} // namespace tovalo::fakes::codex_app_server
