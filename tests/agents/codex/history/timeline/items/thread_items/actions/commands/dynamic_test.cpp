/*
 * Checks which dynamic tool items yield plan details, the normalized JSON of a plan update. An
 * update may arrive as a script passed to "exec" or as a direct "update_plan" call, and both end
 * in the same JSON form. Items of another kind or shape give nullopt.
 */
#include "agents/codex/history/timeline/items/thread_items/actions/commands/dynamic.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::dynamic {
namespace {

using nlohmann::json;

TEST(DynamicToolPlanDetails, OnlyPlanUpdates) {
    // The script is JavaScript-like, with bare keys and single quotes, so it is not valid JSON.
    // The expected text has sorted keys and an empty explanation filled in.
    const std::string program = "tools.update_plan({plan: [{step: 'Write tests', status: 'in_progress'}]})";
    const std::string expected = R"({"explanation":"","plan":[{"status":"in_progress","step":"Write tests"}]})";
    // Tool names must match exactly: "Exec" and " update_plan" are both refused. An "exec" script
    // may be the arguments string itself or its "input" member, but a direct "update_plan" call
    // needs an arguments object, and an empty plan in it gives nothing.
    const std::pair<json, std::optional<std::string>> cases[] = {
        {json{{"tool", "exec"}, {"arguments", program}}, expected},
        {json{{"tool", "exec"}, {"arguments", {{"input", program}}}}, expected},
        {json{{"tool", "exec"}, {"arguments", "tools.exec_command({cmd: 'ls'})\ntools.update_plan({plan: []})"}},
         std::nullopt},
        {json{{"tool", "Exec"}, {"arguments", program}}, std::nullopt},
        {json{{"tool", "exec"}, {"arguments", {{"input", 3}}}}, std::nullopt},
        {json::parse(R"({"tool":"update_plan","arguments":{"plan":[]}})"), std::nullopt},
        {json::parse(R"({"tool":"update_plan","arguments":{"plan":[{"step":"a"}],"explanation":"e"}})"),
         R"({"explanation":"e","plan":[{"step":"a"}]})"},
        {json::parse(R"({"tool":"update_plan","arguments":"{\"plan\":[1]}"})"), std::nullopt},
        {json::parse(R"({"tool":" update_plan","arguments":{"plan":[1]}})"), std::nullopt},
        {json::parse(R"({"tool":"update_plan"})"), std::nullopt},
        {json::parse(R"({"arguments":{"plan":[1]}})"), std::nullopt},
    };
    for (const auto& [item, details] : cases) EXPECT_EQ(dynamic_tool_plan_details(item), details) << item.dump();
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::dynamic
