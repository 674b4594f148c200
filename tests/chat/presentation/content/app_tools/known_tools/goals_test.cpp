// Goal tool results.
#include "chat/presentation/content/app_tools/known_tools/goals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools::goals {
namespace {

// Builds the presentation of a goal call as it stood before its output arrived; the test then lays
// different outputs over it. Status and body may change with the output, while title, subtitle and
// tool must come through untouched. The filled body matters: it shows whether the objective from
// the call was kept or replaced.
AppToolCallPresentation call(KnownAppTool tool) {
    return AppToolCallPresentation{.title = "Create goal",
                                   .subtitle = "5 token budget",
                                   .body = "Objective from the call",
                                   .arguments = "{}",
                                   .has_detail_view = true,
                                   .tool = tool};
}

TEST(GoalOutputPresentation, Results) {
    struct Case {
        KnownAppTool tool;
        std::optional<std::string> output;
        bool failed;
        std::optional<std::string> status;
        std::optional<std::string> body;
    };
    // A null goal means "No active goal" only for GetGoal; for CreateGoal it says nothing. A
    // status that is not a string is skipped, and the call's objective stays. On failure the old
    // body never survives: a blank error gives an empty string, plain text gives its first
    // non-empty line trimmed, and no output at all gives nullopt.
    const Case cases[] = {
        {KnownAppTool::CreateGoal, R"({"goal":{"status":"in_progress","objective":" Ship "}})", false, "In progress",
         "Ship"},
        {KnownAppTool::CreateGoal, R"({"goal":{"status":3}})", false, std::nullopt, "Objective from the call"},
        {KnownAppTool::GetGoal, R"({"goal":null})", false, "No active goal", "Objective from the call"},
        {KnownAppTool::CreateGoal, R"({"goal":null})", false, std::nullopt, "Objective from the call"},
        {KnownAppTool::GetGoal, R"({"other":1})", false, std::nullopt, "Objective from the call"},
        {KnownAppTool::GetGoal, "plain text", false, std::nullopt, "Objective from the call"},
        {KnownAppTool::CreateGoal, R"({"error":"  "})", true, std::nullopt, ""},
        {KnownAppTool::CreateGoal, R"({"error":{"message":"Budget too small"}})", true, std::nullopt,
         "Budget too small"},
        {KnownAppTool::CreateGoal, "\n  Failed hard  \nmore", true, std::nullopt, "Failed hard"},
        {KnownAppTool::CreateGoal, std::nullopt, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = goal_output_presentation(call(c.tool), c.output, c.failed);
        EXPECT_EQ(out.status, c.status) << c.output.value_or("");
        EXPECT_EQ(out.body, c.body) << c.output.value_or("");
        EXPECT_EQ(out.title, "Create goal");
        EXPECT_EQ(out.subtitle, "5 token budget");
        EXPECT_EQ(out.tool, c.tool);
        // Holds for every row, failed or not: a goal result is shown as text and brings no video
        // file or session message.
        EXPECT_TRUE(out.text_output);
        EXPECT_FALSE(out.video_file);
        EXPECT_FALSE(out.session_message);
    }
}

} // namespace
} // namespace tovalo::chat::presentation::content::app_tools::known_tools::goals
