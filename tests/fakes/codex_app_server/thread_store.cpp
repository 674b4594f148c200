/*
 * Answers thread requests from stores in the scenario, changing nothing and remembering nothing
 * between calls. Each public function first lets store_for decide whether the message is its own;
 * if not, it returns none, so a caller can try them one after another. A request that is
 * recognised but lacks a parameter or names something unknown gets an error line instead.
 */
#include "thread_store.hpp"

#include <string>

namespace tovalo::fakes::codex_app_server {

using json = nlohmann::json;

namespace {

// The store named `key` when `message` is a request of `method`.
const json* store_for(const json& scenario, const json& message, const char* key, const char* method) {
    // The result points into `scenario`, which must outlive it. Null covers both a missing store
    // and a message meant for someone else.
    if (!scenario.is_object() || !message.is_object()) return nullptr;
    const auto store = scenario.find(key);
    if (store == scenario.end()) return nullptr;
    const auto asked = message.find("method");
    // A message without an "id" is a notification, which gets no answer.
    if (asked == message.end() || *asked != method || !message.contains("id")) return nullptr;
    return &*store;
}

json error_line(const json& id, int code, const std::string& text, json data = nullptr) {
    json error = {{"code", code}, {"message", text}};
    // Without `data` the member is left out altogether rather than sent as null.
    if (!data.is_null()) error["data"] = std::move(data);
    return json{{"id", id}, {"error", std::move(error)}};
}

// The text member `name` of the request's params, or none.
std::optional<std::string> text_param(const json& message, const char* name) {
    // Missing params, params that are no object and a member that is no string all end as none; an
    // empty string counts as given.
    const json params = message.value("params", json::object());
    if (!params.is_object()) return std::nullopt;
    const auto found = params.find(name);
    if (found == params.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

} // namespace

std::optional<json> thread_store_answer(const json& scenario, const json& message) {
    const json* store = store_for(scenario, message, "threads", "thread/read");
    // The second lookup runs only when the first found nothing, and it sets `store` too, so both
    // methods share the checks below.
    const bool unload = !store && (store = store_for(scenario, message, "threads", "thread/unload")) != nullptr;
    if (!store || !store->is_object()) return std::nullopt;

    const json id = message["id"];
    const auto wanted = text_param(message, "threadId");
    if (!wanted) return error_line(id, -32602, unload ? "thread/unload needs a threadId" : "thread/read needs a threadId");
    // An unload of a thread this app-server never loaded is no failure.
    if (unload) return json{{"id", id}, {"result", json::object()}};
    const auto found = store->find(*wanted);
    if (found == store->end()) {
        return error_line(id, -32600, "thread not found: " + *wanted, {{"code", "threadNotFound"}});
    }
    // A stored entry that is no object, such as null, still makes the thread known; it is answered
    // with just its id.
    json thread = found->is_object() ? *found : json::object();
    if (!thread.contains("id")) thread["id"] = *wanted;
    return json{{"id", id}, {"result", {{"thread", thread}}}};
}

std::optional<json> source_store_answer(const json& scenario, const json& message) {
    const json* store = store_for(scenario, message, "sources", "thread/source/read");
    if (!store || !store->is_object()) return std::nullopt;
    const json id = message["id"];
    const auto thread_id = text_param(message, "threadId");
    const auto path = text_param(message, "path");
    if (!thread_id || !path) return error_line(id, -32602, "thread/source/read needs a threadId and a path");
    const auto found = store->find(*path);
    if (found == store->end()) return error_line(id, -32600, "source not found: " + *path);
    // Sources are found by path alone. An "id" or "path" in the stored entry wins over the one in
    // the request, which only fills a gap.
    json thread = found->is_object() ? *found : json::object();
    if (!thread.contains("id")) thread["id"] = *thread_id;
    if (!thread.contains("path")) thread["path"] = *path;
    return json{{"id", id}, {"result", {{"thread", thread}}}};
}

std::optional<json> thread_list_answer(const json& scenario, const json& message) {
    const json* pages = store_for(scenario, message, "thread_list", "thread/list");
    if (!pages || !pages->is_array()) return std::nullopt;
    const json id = message["id"];
    const json params = message.value("params", json::object());
    // No params object, no cursor and a null cursor all ask for the first page.
    const json cursor = params.is_object() ? params.value("cursor", json()) : json();
    if (cursor.is_null()) {
        if (pages->empty()) return json{{"id", id}, {"result", {{"data", json::array()}, {"nextCursor", nullptr}}}};
        return json{{"id", id}, {"result", pages->front()}};
    }
    // The page after the one whose "nextCursor" the request carries.
    for (std::size_t k = 0; k + 1 < pages->size(); ++k) {
        // With pages A (next "x"), B (next "y") and C, cursor "x" gives B and "y" gives C. The
        // last page is not compared, as nothing follows it; if two pages carry the same cursor,
        // the first one decides.
        const json& page = (*pages)[k];
        if (page.is_object() && page.contains("nextCursor") && page["nextCursor"] == cursor) {
            return json{{"id", id}, {"result", (*pages)[k + 1]}};
        }
    }
    // dump() also copes with a cursor that is no string; a string appears in its quotes.
    return error_line(id, -32600, "unknown cursor: " + cursor.dump());
}

} // namespace tovalo::fakes::codex_app_server
