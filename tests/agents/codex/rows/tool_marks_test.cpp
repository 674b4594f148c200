/*
 * Runs timeline entries through mark_codex_timeline_entries and checks what the pass writes into
 * their tool records: a mark, a kind and, for plan entries, a live plan. Small helpers build one
 * entry, run one pass and hand back the record, while tests of repeated passes keep their own
 * vector. The mark and the kind are derived from the tool name by different rules, so a name can
 * have one without the other. The last two tests call the step conversion and the payload reader
 * directly, below the level of the pass.
 */
#include "agents/codex/rows/tool_marks.hpp"

#include "agents/codex/rows/text/activity_entries.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::rows::tool_marks {
namespace {

using chat::contracts::ChatLivePlan;
using chat::contracts::ChatLivePlanStep;
using chat::contracts::ChatLivePlanStepStatus;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineTool;
using chat::contracts::CodexToolKind;
using chat::contracts::CodexToolMark;

// The tool record is set after the entry is built, so a test can start from a record that already
// holds a mark, a kind or a plan, or from none.
ChatTimelineEntry activity(ChatTimelineActivityKind kind, std::optional<std::string> body,
                           std::optional<ChatTimelineTool> tool) {
    auto entry = text::activity_entries::build_activity_entry_with_metadata(
        "e", 1, kind, "title", std::nullopt, std::move(body), std::nullopt, std::nullopt, std::nullopt);
    entry.activity->tool = std::move(tool);
    return entry;
}

ChatTimelineTool named(std::string name) {
    ChatTimelineTool tool;
    tool.tool_name = std::move(name);
    return tool;
}

// The tool record after one marking pass.
std::optional<ChatTimelineTool> marked(ChatTimelineEntry entry) {
    // The pass edits the vector in place, so the entry is moved in and its record read back from
    // there. Reading it needs an entry with an activity, which activity() provides.
    std::vector<ChatTimelineEntry> entries{std::move(entry)};
    mark_codex_timeline_entries(entries);
    return entries.front().activity->tool;
}

// The mark compares the name as it stands apart from case, while the kind also trims it and drops
// a prefix up to the dot. So "functions.exec_command" and " exec_command" have the kind Command
// but no mark. The plan mark is looser still: "my_update_plan_tool" and "Update Plan" get it
// without having the kind UpdatePlan.
TEST(CodexToolMarks, MarksAndKindsFromTheToolName) {
    constexpr auto call = ChatTimelineActivityKind::ToolCall;
    constexpr auto output = ChatTimelineActivityKind::ToolOutput;
    struct Case {
        std::string name;
        ChatTimelineActivityKind kind;
        // Matters for write_stdin calls, where it decides between StdinControl and StdinInput.
        std::optional<std::string> body;
        std::optional<CodexToolMark> mark;
        std::optional<CodexToolKind> tool_kind;
    };
    // A JSON body without a string in chars counts as control, and so do an empty string, a lone
    // line ending and the characters 3 and 4. Other text is input, including "\n\r" and three
    // newlines, so line endings are compared whole and not stripped. A body that is not JSON, or
    // no body, is input. Marks can also depend on the activity: write_stdin and apply_patch get
    // one on the call but not on its output, while exec_command gets one on its output too.
    const Case cases[] = {
        {"Write_Stdin", call, R"({"chars":""})", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":"ls\n"})", CodexToolMark::StdinInput, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":"\r\n"})", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":"\u0003"})", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":"\u0004"})", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":"\n"})", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"(  {"chars":"\r"} )", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":"y"})", CodexToolMark::StdinInput, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":"\n\r"})", CodexToolMark::StdinInput, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":"\n\n\n"})", CodexToolMark::StdinInput, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"session_id":3})", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"({"chars":7})", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, R"(["ls"])", CodexToolMark::StdinControl, CodexToolKind::WriteStdin},
        {"write_stdin", call, "ls -la", CodexToolMark::StdinInput, CodexToolKind::WriteStdin},
        {"write_stdin", call, std::nullopt, CodexToolMark::StdinInput, CodexToolKind::WriteStdin},
        {"write_stdin", output, R"({"chars":""})", std::nullopt, CodexToolKind::WriteStdin},
        {"apply_patch", call, std::nullopt, CodexToolMark::Patch, CodexToolKind::ApplyPatch},
        {"apply_patch", output, std::nullopt, std::nullopt, CodexToolKind::ApplyPatch},
        {"exec_command", output, std::nullopt, CodexToolMark::Command, CodexToolKind::Command},
        {"Shell_Command", call, std::nullopt, CodexToolMark::Command, CodexToolKind::Command},
        {"functions.exec_command", call, std::nullopt, std::nullopt, CodexToolKind::Command},
        {" exec_command", call, std::nullopt, std::nullopt, CodexToolKind::Command},
        {"Update Plan", call, std::nullopt, CodexToolMark::Plan, std::nullopt},
        {"update-plan", output, std::nullopt, CodexToolMark::Plan, std::nullopt},
        {"functions.update_plan", call, std::nullopt, CodexToolMark::Plan, CodexToolKind::UpdatePlan},
        {"my_update_plan_tool", call, std::nullopt, CodexToolMark::Plan, std::nullopt},
        {"ns.View_Image ", output, std::nullopt, std::nullopt, CodexToolKind::ViewImage},
        {"request_user_input", call, std::nullopt, std::nullopt, CodexToolKind::RequestUserInput},
        {"spawn_agent", call, std::nullopt, std::nullopt, CodexToolKind::SpawnAgent},
        {"wait_agent", call, std::nullopt, std::nullopt, CodexToolKind::WaitAgent},
        {"close_agent", call, std::nullopt, std::nullopt, CodexToolKind::CloseAgent},
        {"resume_agent", call, std::nullopt, std::nullopt, CodexToolKind::ResumeAgent},
        {"send_input", call, std::nullopt, std::nullopt, CodexToolKind::SendInput},
        {"web.run", call, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string label = c.name + " " + c.body.value_or("<no body>");
        const auto tool = marked(activity(c.kind, c.body, named(c.name)));
        ASSERT_TRUE(tool) << label;  // a named record is kept
        EXPECT_EQ(tool->codex_mark, c.mark) << label;
        EXPECT_EQ(tool->codex_kind, c.tool_kind) << label;
    }
}

// The pass must not create a record. The second entry has a body shaped like a plan, yet with no
// tool it stays without one.
TEST(CodexToolMarks, EntriesWithoutAToolKeepNone) {
    std::vector<ChatTimelineEntry> entries;
    ChatTimelineEntry message;
    message.id = "m";
    message.text = "hello";
    entries.push_back(message);
    entries.push_back(activity(ChatTimelineActivityKind::ToolCall, R"({"plan":[]})", std::nullopt));
    ChatTimelineTool unnamed;
    unnamed.tool_name = chat::contracts::ChatToolUnnamed{};
    entries.push_back(activity(ChatTimelineActivityKind::ToolCall, std::nullopt, unnamed));
    // A full copy taken before the pass, so that a change in a field nobody thought to check still
    // shows.
    const auto before = entries;
    mark_codex_timeline_entries(entries);
    EXPECT_EQ(entries[0], before[0]);
    EXPECT_EQ(entries[1], before[1]);
    EXPECT_EQ(entries[2], before[2]);  // an unnamed record holds something, so it stays as it was
}

TEST(CodexToolMarks, KindIsRecomputedAndAnExistingMarkKept) {
    // The name alone would give the mark Command. Patch set beforehand survives, but the kind
    // SendInput is replaced by the one the name gives.
    ChatTimelineTool tool = named("exec_command");
    tool.codex_mark = CodexToolMark::Patch;
    tool.codex_kind = CodexToolKind::SendInput;
    auto result = marked(activity(ChatTimelineActivityKind::ToolCall, std::nullopt, tool));
    EXPECT_EQ(result->codex_mark, CodexToolMark::Patch);
    EXPECT_EQ(result->codex_kind, CodexToolKind::Command);

    // A nameless record loses a kind set earlier; once empty it is dropped.
    ChatTimelineTool nameless;
    // The kind is the one thing this record holds. Clearing it leaves the record equal to an empty
    // one, and the entry ends with no tool at all.
    nameless.codex_kind = CodexToolKind::ViewImage;
    EXPECT_EQ(marked(activity(ChatTimelineActivityKind::ToolOutput, std::nullopt, nameless)), std::nullopt);
}

TEST(CodexToolMarks, PlanIsRebuiltFromTheBodyOnEveryPass) {
    // Put into the record before the pass, so a case that expects no plan proves that the old one
    // was cleared and not merely that none was added.
    const ChatLivePlan earlier{"old", {{"Old step", ChatLivePlanStepStatus::Completed}}};
    // The explanation keeps its spaces while step texts are trimmed. Ship is Pending because
    // "Completed" with a capital is not a known status in the first case and the status is null in
    // the second.
    const ChatLivePlan write_and_ship{
        " Why ", {{"Write tests", ChatLivePlanStepStatus::InProgress}, {"Ship", ChatLivePlanStepStatus::Pending}}};
    struct Case {
        std::string name;
        std::optional<std::string> body;
        std::optional<ChatLivePlan> expected;
    };
    // Blank or null steps are skipped, but a value of the wrong type or a repeated member voids
    // the whole plan, even when a good step "A" stands beside it. A missing explanation becomes an
    // empty string, whereas an explicit null is refused. In the array form the explanation comes
    // first and the steps follow as pairs of text and status.
    const Case cases[] = {
        {"steps trimmed, statuses exact after trimming",
         R"({"explanation":" Why ","plan":[{"step":" Write tests ","status":" in_progress "},)"
         R"({"step":"  "},{"step":null,"status":"completed"},{"step":"Ship","status":"Completed"}]})",
         write_and_ship},
        {"the array form", R"([" Why ",[[" Write tests ","in_progress"],["Ship",null]]])", write_and_ship},
        {"a JSON string around the payload", R"("{\"plan\":[{\"step\":\"Done\",\"status\":\"completed\"}]}")",
         ChatLivePlan{"", {{"Done", ChatLivePlanStepStatus::Completed}}}},
        {"unknown members ignored", R"({"plan":[{"step":"A","extra":1}],"other":true})",
         ChatLivePlan{"", {{"A", ChatLivePlanStepStatus::Pending}}}},
        {"all steps blank", R"({"plan":[{"step":"  ","status":"completed"}]})", std::nullopt},
        {"no plan", R"({"explanation":"x"})", std::nullopt},
        {"not JSON", "update the plan", std::nullopt},
        {"no body", std::nullopt, std::nullopt},
        {"blank body", "   ", std::nullopt},
        {"null explanation", R"({"explanation":null,"plan":[{"step":"A"}]})", std::nullopt},
        {"explanation of another type", R"({"explanation":5,"plan":[{"step":"A"}]})", std::nullopt},
        {"null plan", R"({"plan":null})", std::nullopt},
        {"plan not an array", R"({"plan":{"step":"A"}})", std::nullopt},
        {"a step neither object nor pair", R"({"plan":[{"step":"A"},"B"]})", std::nullopt},
        {"a one-element step", R"({"plan":[{"step":"A"},["B"]]})", std::nullopt},
        {"a step text of another type", R"({"plan":[{"step":"A"},{"step":3}]})", std::nullopt},
        {"a status of another type", R"({"plan":[{"step":"A","status":1}]})", std::nullopt},
        {"a member given twice", R"({"plan":[{"step":"A"}],"plan":[{"step":"B"}]})", std::nullopt},
        {"a step member given twice", R"({"plan":[{"step":"A","step":"B"}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        ChatTimelineTool tool = named("update_plan");
        tool.live_plan = earlier;
        const auto result = marked(activity(ChatTimelineActivityKind::ToolCall, c.body, tool));
        ASSERT_TRUE(result) << c.name;
        // The name decides the mark, so it stays Plan even when the body gives no plan.
        EXPECT_EQ(result->codex_mark, CodexToolMark::Plan) << c.name;
        EXPECT_EQ(result->live_plan, c.expected) << c.name;
    }
}

// The projection marks its own plan entries, which have no tool name.
TEST(CodexToolMarks, AMarkedNamelessPlanEntryGetsItsPlanOnEveryPass) {
    // With no name to go by, the mark already set is what makes the pass read the body as a plan.
    // It also keeps the record from being dropped as empty.
    ChatTimelineTool tool;
    tool.codex_mark = CodexToolMark::Plan;
    std::vector<ChatTimelineEntry> entries{
        activity(ChatTimelineActivityKind::Reasoning, R"({"plan":[{"step":"A","status":"completed"}]})", tool)};
    mark_codex_timeline_entries(entries);
    const ChatLivePlan plan{"", {{"A", ChatLivePlanStepStatus::Completed}}};
    EXPECT_EQ(entries[0].activity->tool->live_plan, plan);
    EXPECT_EQ(entries[0].activity->tool->codex_mark, CodexToolMark::Plan);

    // The second body replaces the plan and adds nothing to it: step A is gone, and B without a
    // status is Pending.
    entries[0].activity->output_text = R"({"plan":[{"step":"B"}]})";
    mark_codex_timeline_entries(entries);
    EXPECT_EQ(entries[0].activity->tool->live_plan, (ChatLivePlan{"", {{"B", ChatLivePlanStepStatus::Pending}}}));
}

TEST(CodexToolMarks, LivePlanStepRule) {
    // Five steps go in and three come out: the blank one and the one without text give no value,
    // whatever their status. The status is trimmed but its case counts, so " completed " is
    // Completed while "Completed" falls back to Pending.
    const std::vector<UpdatePlanStep> steps{
        {" Write tests ", "in_progress"}, {"  ", std::nullopt}, {"Ship", "Completed"},
        {std::nullopt, "completed"},      {"Done", " completed "}};
    std::vector<ChatLivePlanStep> live;
    for (const auto& step : steps) {
        if (auto converted = live_plan_step(step)) live.push_back(std::move(*converted));
    }
    const std::vector<ChatLivePlanStep> expected{{"Write tests", ChatLivePlanStepStatus::InProgress},
                                                 {"Ship", ChatLivePlanStepStatus::Pending},
                                                 {"Done", ChatLivePlanStepStatus::Completed}};
    EXPECT_EQ(live, expected);
}

TEST(CodexToolMarks, UpdatePlanPayloadDefaults) {
    // An empty object reads as a valid default payload. That differs from the pass, where a body
    // without a plan leaves live_plan unset, so the reader's success alone does not mean there is
    // a plan to show.
    const auto empty = platform::json::read_text("{}", read_update_plan_payload);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, UpdatePlanPayload{});
    // The array form needs both of its elements; a lone explanation is refused and not filled up
    // with defaults.
    EXPECT_FALSE(platform::json::read_text(R"(["only one"])", read_update_plan_payload));
    EXPECT_FALSE(platform::json::read_text(R"("text")", read_update_plan_payload));
}

} // namespace
} // namespace tovalo::agents::codex::rows::tool_marks
