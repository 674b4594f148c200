// The desktop tools as a Claude turn offers and answers them through its host:
// the capability list of the "open" request, a "toolCall" event read into a
// call, the "toolResult" request, and the tool use ids an SDK message
// announces.
#pragma once

#include "error/app_error.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::run::app_tools {

// The contents of one "toolCall" host event.
struct ClaudeToolCall {
    utils::ids::Uuid request_id{};
    std::optional<std::string> tool_use_id;
    std::string tool;
    nlohmann::json arguments;

    // JSON_ERROR for a missing member or a wrong type; VALIDATION_ERROR
    // "Invalid Claude tool event." when "event" is not "toolCall".
    static Result<ClaudeToolCall> from_event(const nlohmann::json& event);
};

// {"instructions", "tools": [{"name", "description", "inputSchema", "approval"}]}.
nlohmann::json capability_list(const services::agent_tools::AppToolBundle& bundle);
// The bundle the tool runtime offers, in the host's form.
nlohmann::json capabilities();

// {"method": "toolResult", "requestId", "result": the reply's "result" or null}.
nlohmann::json tool_result_request(const utils::ids::Uuid& request_id, const nlohmann::json& reply);

std::vector<std::string> tool_use_ids(const nlohmann::json& message);

} // namespace tovalo::agents::claude::run::app_tools
