#include "thread_store.hpp"

#include <string>

namespace tovalo::fakes::codex_app_server {

using json = nlohmann::json;

std::optional<json> thread_store_answer(const json& scenario, const json& message) {
    if (!scenario.is_object() || !message.is_object()) return std::nullopt;
    const auto store = scenario.find("threads");
    if (store == scenario.end() || !store->is_object()) return std::nullopt;
    const auto method = message.find("method");
    if (method == message.end() || *method != "thread/read" || !message.contains("id")) return std::nullopt;

    const json id = message["id"];
    const json params = message.value("params", json::object());
    const auto thread_id = params.is_object() ? params.find("threadId") : params.end();
    if (!params.is_object() || thread_id == params.end() || !thread_id->is_string()) {
        return json{{"id", id}, {"error", {{"code", -32602}, {"message", "thread/read needs a threadId"}}}};
    }
    const std::string wanted = thread_id->get<std::string>();
    const auto found = store->find(wanted);
    if (found == store->end()) {
        return json{{"id", id},
                    {"error", {{"code", -32600}, {"message", "thread not found: " + wanted},
                               {"data", {{"code", "threadNotFound"}}}}}};
    }
    json thread = found->is_object() ? *found : json::object();
    if (!thread.contains("id")) thread["id"] = wanted;
    return json{{"id", id}, {"result", {{"thread", thread}}}};
}

} // namespace tovalo::fakes::codex_app_server
