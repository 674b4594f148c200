/*
 * Builds turn input and reads thread ids from replies, as free functions that keep no state
 * between calls.
 */
#include "agents/codex/app_server/requests/request_payloads.hpp"

#include "agents/codex/app_server/json_members.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::requests::request_payloads {

using json = nlohmann::json;

json request_input_items(const std::string& text, const std::vector<json>& items) {
    if (!items.empty()) return json(items);
    json item = json::object();
    item["type"] = "text";
    item["text"] = text;
    item["text_elements"] = json::array();
    return json::array({std::move(item)});
}

Result<std::string> thread_id_from_response(const json& result, std::string_view method) {
    const json* thread = json_members::member(result, "thread");
    // The second lookup dereferences the first one's result, so it runs only if "thread" was
    // found. A miss at either level leaves a null pointer and ends in the same error.
    const std::string* id = thread ? json_members::string_member(*thread, "id") : nullptr;
    if (!id) return Err(AppError::external_service_error(fmt::format("{} returned no thread id", method)));
    return *id;
}

} // namespace tovalo::agents::codex::app_server::requests::request_payloads
