// The form in which every app tool and private worker tool is offered to an
// agent: {"type": "function", "name", "description", "inputSchema",
// "deferLoading": true}. A worker's private tools that are read at once leave
// "deferLoading" out.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tovalo::services::agent_tools {

struct ToolDeclaration {
    // The bare tool name, for example "manage_sessions".
    std::string name;
    // The tool's guidance text.
    std::string description;
    // A JSON Schema object: "type" "object", "additionalProperties" false,
    // "properties", and "required" where the tool has required arguments.
    nlohmann::json input_schema = nlohmann::json::object();
    // Written as "deferLoading": true; false leaves the member out.
    bool defer_loading = true;

    // The JSON object, members in ascending byte order of their keys.
    nlohmann::json to_json() const;
};

// {"type": "string", "description": description}: one text argument of a schema.
nlohmann::json string_property(std::string_view description);

} // namespace tovalo::services::agent_tools
