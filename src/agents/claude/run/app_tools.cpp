#include "agents/claude/run/app_tools.hpp"

#include "platform/json/json.hpp"

#include <string_view>

namespace tovalo::agents::claude::run::app_tools {

namespace {

nlohmann::json app_tools_member_or_null(const nlohmann::json& spec, const char* key) {
    if (!spec.is_object()) return nullptr;
    auto it = spec.find(key);
    return it == spec.end() ? nlohmann::json() : *it;
}

const char* app_tools_approval(const nlohmann::json& name) {
    if (name == "send_session_message") return "desktop";
    if (name == "maintain_sessions") return "read-only";
    return "agent";
}

bool app_tools_text_is(const nlohmann::json& object, const char* key, std::string_view value) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

} // namespace

Result<ClaudeToolCall> ClaudeToolCall::from_event(const nlohmann::json& event) {
    auto reader = platform::json::ObjectReader::open(event, "struct ClaudeToolCall");
    if (!reader) return Err(std::move(reader).error());
    auto kind = reader->string("event");
    if (!kind) return Err(std::move(kind).error());
    auto request_text = reader->string("requestId");
    if (!request_text) return Err(std::move(request_text).error());
    auto request_id = utils::ids::parse_uuid(*request_text);
    if (!request_id) {
        return Err(AppError::json_error("invalid value: string \"" + *request_text + "\", expected a UUID"));
    }
    auto tool_use_id = reader->optional_string("toolUseId");
    if (!tool_use_id) return Err(std::move(tool_use_id).error());
    auto tool = reader->string("tool");
    if (!tool) return Err(std::move(tool).error());
    auto arguments = reader->required("arguments");
    if (!arguments) return Err(std::move(arguments).error());
    if (*kind != "toolCall") return Err(AppError::validation_error("Invalid Claude tool event."));
    return ClaudeToolCall{*request_id, std::move(*tool_use_id), std::move(*tool), **arguments};
}

nlohmann::json capability_list(const services::agent_tools::AppToolBundle& bundle) {
    auto tools = nlohmann::json::array();
    for (const auto& spec : bundle.tools) {
        auto name = app_tools_member_or_null(spec, "name");
        const char* approval = app_tools_approval(name);
        tools.push_back(nlohmann::json{{"name", std::move(name)},
                                       {"description", app_tools_member_or_null(spec, "description")},
                                       {"inputSchema", app_tools_member_or_null(spec, "inputSchema")},
                                       {"approval", approval}});
    }
    return nlohmann::json{{"instructions", bundle.instructions}, {"tools", std::move(tools)}};
}

nlohmann::json capabilities() { return capability_list(services::agent_tools::capabilities()); }

nlohmann::json tool_result_request(const utils::ids::Uuid& request_id, const nlohmann::json& reply) {
    return nlohmann::json{{"method", "toolResult"},
                          {"requestId", utils::ids::format_uuid(request_id)},
                          {"result", app_tools_member_or_null(reply, "result")}};
}

std::vector<std::string> tool_use_ids(const nlohmann::json& message) {
    std::vector<std::string> ids;
    if (!message.is_object()) return ids;
    if (app_tools_text_is(message, "type", "stream_event")) {
        auto event = message.find("event");
        if (event == message.end() || !event->is_object() || !app_tools_text_is(*event, "type", "content_block_start")) {
            return ids;
        }
        auto block = event->find("content_block");
        if (block == event->end() || !block->is_object() || !app_tools_text_is(*block, "type", "tool_use")) return ids;
        auto id = block->find("id");
        if (id != block->end() && id->is_string()) ids.push_back(id->get<std::string>());
        return ids;
    }
    if (app_tools_text_is(message, "type", "assistant")) {
        auto inner = message.find("message");
        if (inner == message.end() || !inner->is_object()) return ids;
        auto content = inner->find("content");
        if (content == inner->end() || !content->is_array()) return ids;
        for (const auto& item : *content) {
            if (!item.is_object() || !app_tools_text_is(item, "type", "tool_use")) continue;
            auto id = item.find("id");
            if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
        }
    }
    return ids;
}

} // namespace tovalo::agents::claude::run::app_tools
