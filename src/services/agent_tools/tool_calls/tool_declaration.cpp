/*
 * Turns one declaration into the JSON object that an agent reads, and builds the schema of a
 * single text argument; both return new values and keep no state.
 */
#include "services/agent_tools/tool_calls/tool_declaration.hpp"

namespace tovalo::services::agent_tools {

nlohmann::json ToolDeclaration::to_json() const {
    nlohmann::json spec = {
        {"type", "function"},
        {"name", name},
        {"description", description},
        {"inputSchema", input_schema},
    };
    if (defer_loading) spec["deferLoading"] = true;
    return spec;
}

nlohmann::json string_property(std::string_view description) {
    return {{"type", "string"}, {"description", description}};
}

} // namespace tovalo::services::agent_tools
