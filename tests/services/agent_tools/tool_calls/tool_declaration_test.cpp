/*
 * Checks the JSON in which a tool is offered: the exact dumped text with sorted members, and the
 * one member that depends on a flag.
 */
#include "services/agent_tools/tool_calls/tool_declaration.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::agent_tools {
namespace {

TEST(ToolDeclaration, WritesTheOfferFormWithSortedMembers) {
    ToolDeclaration spec{"manage_sessions", "Manage sessions.",
                           {{"type", "object"}, {"additionalProperties", false}, {"properties", nlohmann::json::object()}}};
    EXPECT_EQ(platform::json::dump(spec.to_json()),
              R"({"deferLoading":true,"description":"Manage sessions.","inputSchema":{"additionalProperties":false,)"
              R"("properties":{},"type":"object"},"name":"manage_sessions","type":"function"})");
    // Switched off, the flag removes its member altogether instead of writing false, so presence
    // is what gets tested.
    spec.defer_loading = false;
    EXPECT_FALSE(spec.to_json().contains("deferLoading"));
}

} // namespace
} // namespace tovalo::services::agent_tools
