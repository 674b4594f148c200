/*
 * Builds the JSON function entry of one tool specification; deferLoading is written only when set,
 * so leaving it out means false.
 */
#include "services/agent_tools/tool_calls/tool_specification.hpp"

namespace tovalo::services::agent_tools {

nlohmann::json ToolSpecification::to_json() const {
    nlohmann::json spec = {
        {"type", "function"},
        {"name", name},
        {"description", description},
        {"inputSchema", input_schema},
    };
    if (defer_loading) spec["deferLoading"] = true;
    return spec;
}

} // namespace tovalo::services::agent_tools
