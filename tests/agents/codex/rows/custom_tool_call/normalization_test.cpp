/*
 * Checks how the first nested tool call is found in a program, and how a plan is taken from it
 * when that call is update_plan. The name search passes over comments and string literals, so a
 * tool mentioned there does not hide the real call.
 */
#include "agents/codex/rows/custom_tool_call/normalization.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::rows::custom_tool_call::normalization {
namespace {

TEST(FirstNestedToolName, SkipsCommentsAndStrings) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"// calls tools.a later\nawait tools.update_plan({plan: []});", "update_plan"},
        {"const s = \"tools.x\";\ntools.y({})", "y"},
        {"const s = 'say \\'tools.x\\'';\ntools.y({})", "y"},
        {"const s = `tools.x`; tools.y()", "y"},
        {"/* tools.a */ tools.b()", "b"},
        {"/*/ tools.a */ tools.b()", "b"},
        {"// only a comment with tools.a", std::nullopt},
        {"/* never closed tools.a", std::nullopt},
        {"'never closed tools.a", std::nullopt},
        {"tools.(x)", std::nullopt},
        {"tools.(x); tools.z9_()", "z9_"},
        {"mytools.x()", "x"},
        {"a / b; tools.exec_command({cmd: 'ls'})", "exec_command"},
        {"", std::nullopt},
        {"tools.", std::nullopt},
    };
    for (const auto& [program, expected] : cases) {
        EXPECT_EQ(first_nested_tool_name(program), expected) << program;
    }
}

// The second program holds a valid plan but calls exec_command first, so it gives nothing. The
// name must match in full, which rules out "update_plans".
TEST(NestedUpdatePlanDetails, OnlyWhenTheFirstNestedCallIsUpdatePlan) {
    EXPECT_EQ(nested_update_plan_details("tools.update_plan({plan: [{step: 'A', status: 'completed'}]})"),
              R"({"explanation":"","plan":[{"status":"completed","step":"A"}]})");
    EXPECT_EQ(nested_update_plan_details("await tools.exec_command({cmd: 'ls'});\n"
                                         "tools.update_plan({plan: [{step: 'A', status: 'completed'}]})"),
              std::nullopt);
    EXPECT_EQ(nested_update_plan_details("tools.update_plans({plan: [{step: 'A', status: 'completed'}]})"),
              std::nullopt);
    EXPECT_EQ(nested_update_plan_details("tools.update_plan({})"), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::rows::custom_tool_call::normalization
