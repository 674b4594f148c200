/*
 * Maps a tool name and its JSON input to what a timeline row shows, and checks the mapping from
 * the small helpers up to whole rows. The labels helpers find a tool's number, subject, file path
 * and plan, and tool_marks reports such details together for one call. call_activity builds the
 * row for a call, where title, detail, patch and tool details have to agree with each other.
 * command_output_activity builds the row for a command's output from its error text, result record
 * and elapsed time.
 */
#include "agents/claude/projection/tools/labels.hpp"
#include "agents/claude/projection/tools/tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::projection::tools {
namespace {

using chat::contracts::ChatLivePlan;
using chat::contracts::ChatLivePlanStepStatus;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatToolCategory;
using chat::contracts::ChatToolSubject;
using chat::contracts::ChatToolUnnamed;
using nlohmann::json;

TEST(ClaudeToolLabels, KnownToolNumbersByExactName) {
    // Numbers are not unique: Edit and MultiEdit share 2, KillBash and KillShell share 22. A test
    // that goes from a number back to a name would therefore be wrong.
    const std::vector<std::pair<std::string, int>> known{
        {"Read", 1}, {"Edit", 2}, {"MultiEdit", 2}, {"Write", 4}, {"NotebookEdit", 5}, {"Grep", 6}, {"Glob", 7},
        {"WebFetch", 8}, {"WebSearch", 9}, {"AskUserQuestion", 10}, {"ToolSearch", 11}, {"TodoWrite", 12},
        {"ExitPlanMode", 13}, {"EnterPlanMode", 14}, {"TaskCreate", 15}, {"TaskUpdate", 16}, {"TaskGet", 17},
        {"TaskList", 18}, {"TaskOutput", 19}, {"TaskStop", 20}, {"BashOutput", 21}, {"KillBash", 22},
        {"KillShell", 22}, {"Monitor", 23}, {"Skill", 24}, {"SendMessage", 25}, {"ListAgents", 26},
        {"ReadNotifications", 27}, {"SendUserFile", 28}, {"Artifact", 29}, {"Agent", 30}, {"Workflow", 31},
        {"ListMcpResources", 32}, {"ReadMcpResource", 33}, {"ReadMcpResourceDir", 34}, {"RefreshMcpTools", 35},
        {"EnterWorktree", 36}, {"ExitWorktree", 37}, {"CronCreate", 38}, {"CronDelete", 39}, {"CronList", 40},
        {"ScheduleWakeup", 41}, {"RemoteTrigger", 42}, {"PushNotification", 43}, {"ReportFindings", 44},
        {"Projects", 45}, {"SendFeedback", 46}, {"ClaudeDesign", 47}, {"ProposeSkills", 48}, {"ProposeGoal", 49},
        {"ShowOnboardingRolePicker", 50}, {"LSP", 51},
    };
    for (const auto& [name, number] : known) {
        EXPECT_EQ(labels::known_tool_number(name), std::optional<std::uint8_t>(number)) << name;
    }
    // Matching is by case and without trimming, so "read" and " Read" have no number. Bash has
    // none either, although tool_marks puts it in the Command category; a missing number does not
    // mean that the tool is unknown elsewhere.
    for (const std::string name : {"Bash", "bash", "read", "LS", "Task", "mcp__github__search", "", " Read"}) {
        EXPECT_EQ(labels::known_tool_number(name), std::nullopt) << name;
    }
}

TEST(ClaudeToolLabels, FileNameIsTheLastNamedComponent) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"src/main.rs", "main.rs"}, {"src/dir/", "dir"},     {"/", "/"},
        {"", ""},                   {"C:\\a\\b.txt", "b.txt"}, {"plain", "plain"},
        {"a\\b/c\\\\", "c"},        {"///", "///"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(labels::file_name(path), name) << path;
}

TEST(ClaudeToolLabels, SubjectFieldsInKeyOrder) {
    struct Case {
        const char* name;
        json input;
        std::optional<std::string> subject;
        std::optional<std::string> file_path;
    };
    // The keys have a fixed order and the first usable text wins, whatever the order in the input.
    // The file path follows from that choice: when description wins over file_path, the row has no
    // file path at all, although the input holds one. Blank texts and values that are not texts
    // are passed over, so a title of 4 gives way to skill. An action by itself is no text subject;
    // tool_marks turns it into a structured one.
    const std::vector<Case> cases{
        {"description shadows file_path", {{"file_path", "/a"}, {"description", " Fix it "}}, "Fix it", std::nullopt},
        {"blank keys are skipped", {{"subject", "  "}, {"path", "/p "}}, "/p", "/p"},
        {"notebook path", {{"notebook_path", "/n.ipynb"}}, "/n.ipynb", "/n.ipynb"},
        {"a url is a subject but no file", {{"url", "https://x"}}, "https://x", std::nullopt},
        {"action alone is no text subject", {{"action", "click"}}, std::nullopt, std::nullopt},
        {"a number is not a text", {{"title", 4}, {"skill", "s"}}, "s", std::nullopt},
        {"no input", json(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(labels::tool_subject("Tool", c.input), c.subject) << c.name;
        EXPECT_EQ(labels::subject_file_path(c.input), c.file_path) << c.name;
    }
    // These two get no text subject even from a description, which would be the subject for the
    // tool name used in the table. tool_marks gives them a structured subject from the pattern or
    // the url instead.
    EXPECT_EQ(labels::tool_subject("Grep", {{"description", "d"}}), std::nullopt);
    EXPECT_EQ(labels::tool_subject("WebFetch", {{"description", "d"}}), std::nullopt);
}

TEST(ClaudeToolLabels, TodoPlans) {
    // Six entries give four steps. An entry with blank or missing content is dropped, whatever its
    // status. A status is trimmed before it is compared, and an unknown one such as "done", or
    // none at all, reads as Pending, so a step never shows as finished by mistake.
    const json todos{{"todos",
                      {{{"content", " one "}, {"status", " completed "}},
                       {{"content", "two"}, {"status", "done"}},
                       {{"content", "three"}},
                       {{"content", "four"}, {"status", "in_progress"}},
                       {{"content", "  "}, {"status", "completed"}},
                       {{"status", "completed"}}}}};
    const auto plan = labels::todo_plan(todos);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->explanation, "");
    ASSERT_EQ(plan->steps.size(), 4U);
    EXPECT_EQ(plan->steps[0].step, "one");
    EXPECT_EQ(plan->steps[0].status, ChatLivePlanStepStatus::Completed);
    EXPECT_EQ(plan->steps[1].status, ChatLivePlanStepStatus::Pending);
    EXPECT_EQ(plan->steps[2].status, ChatLivePlanStepStatus::Pending);
    EXPECT_EQ(plan->steps[3].status, ChatLivePlanStepStatus::InProgress);
    // A list without a single usable entry gives no plan, not a plan with zero steps.
    EXPECT_EQ(labels::todo_plan({{"todos", json::array({{{"content", " "}}})}}), std::nullopt);
    EXPECT_EQ(labels::todo_plan({{"todos", "x"}}), std::nullopt);
}

TEST(ClaudeToolLabels, ToolMarks) {
    using Subject = std::optional<ChatToolSubject>;
    // The rows have no description; the failure label is built from the tool name and the input.
    // Some members are compared with fields of another name: partial with show_line_label, family
    // with category, number with action.
    struct Case {
        const char* name;
        json input;
        std::optional<std::string> file_path;
        std::optional<std::string> search;
        bool partial;
        Subject subject;
        std::optional<ChatToolCategory> family;
        std::optional<std::uint8_t> number;
    };
    // For Read, an offset or limit counts as soon as it is not null, so a limit of 0 marks a
    // partial read and an offset of null does not. Grep, Glob and LS put their path into
    // search_directory, with "." for Grep and Glob when it is blank or missing, while
    // mcp__fs__read keeps it as a file path. In Actions, the last value counts the actions after
    // the first: navigate and click give 1. An action text inside the first entry's input replaces
    // its name, so "n" becomes "type". A single action is used only when no text subject such as
    // title exists.
    const std::vector<Case> cases{
        {"Read", {{"file_path", "/a"}, {"offset", nullptr}}, "/a", {}, false, {}, {}, 1},
        {"Read", {{"file_path", "/a"}, {"limit", 0}}, "/a", {}, true, {}, {}, 1},
        {"Read", {{"file_path", "/a"}, {"offset", 5}}, "/a", {}, true, {}, {}, 1},
        {"Grep", {{"pattern", " "}}, {}, ".", false, {}, {}, 6},
        {"Grep", {{"pattern", " fn main "}, {"path", " src "}}, {}, "src", false,
         ChatToolSubject{ChatToolSubject::SearchQuery{"fn main"}}, {}, 6},
        {"Glob", {{"pattern", "*.rs"}, {"path", " "}}, {}, ".", false,
         ChatToolSubject{ChatToolSubject::FilePattern{"*.rs"}}, {}, 7},
        {"LS", {{"path", "/tmp"}}, {}, "/tmp", false, {}, {}, {}},
        {"Bash", {{"command", "ls"}, {"description", " list "}}, {}, {}, false, {}, ChatToolCategory::Command, {}},
        {"Monitor", {{"command", "tail"}}, {}, {}, false, {}, ChatToolCategory::Command, 23},
        {"Write", {{"file_path", " /w "}}, "/w", {}, false, {}, ChatToolCategory::Edit, 4},
        {"WebFetch", {{"url", " https://a.b "}, {"prompt", " sum "}}, {}, {}, false,
         ChatToolSubject{ChatToolSubject::Fetch{"https://a.b", "sum"}}, {}, 8},
        {"WebFetch", {{"url", " "}, {"action", "go"}}, {}, {}, false, {}, {}, 8},
        {"WebSearch", {{"query", " rust "}}, {}, {}, false, {}, ChatToolCategory::WebSearch, 9},
        {"TodoWrite", {{"todos", json::array()}}, {}, {}, false, {}, ChatToolCategory::Plan, 12},
        {"browser", {{"action", " click "}}, {}, {}, false, ChatToolSubject{ChatToolSubject::Action{"click"}}, {}, {}},
        {"browser", {{"action", "click"}, {"title", "t"}}, {}, {}, false, {}, {}, {}},
        {"browser",
         {{"actions", {{{"name", " navigate "}, {"input", {{"url", " https://x "}}}}, {{"name", "click"}}}}},
         {}, {}, false, ChatToolSubject{ChatToolSubject::Actions{"navigate", "https://x", 1}}, {}, {}},
        {"browser", {{"actions", {{{"name", "n"}, {"input", {{"action", "type"}}}}}}}, {}, {}, false,
         ChatToolSubject{ChatToolSubject::Actions{"type", std::nullopt, 0}}, {}, {}},
        {"browser", {{"actions", {{{"name", " "}}}}}, {}, {}, false, {}, {}, {}},
        {"mcp__fs__read", {{"path", "/p"}}, "/p", {}, false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto tool = labels::tool_marks(c.name, c.input);
        const std::string label = std::string(c.name) + " " + c.input.dump();
        EXPECT_EQ(tool.file_path, c.file_path) << label;
        EXPECT_EQ(tool.search_directory, c.search) << label;
        EXPECT_EQ(tool.show_line_label, c.partial) << label;
        EXPECT_EQ(tool.subject, c.subject) << label;
        EXPECT_EQ(tool.category, c.family) << label;
        EXPECT_EQ(tool.action, c.number) << label;
        // The same in every row here. Rows for command output have verbatim_detail off, as the
        // last test checks.
        EXPECT_TRUE(tool.verbatim_detail) << label;
        EXPECT_EQ(tool.output_status, chat::contracts::ChatToolOutputStatus::Success) << label;
    }
    const auto bash = labels::tool_marks("Bash", {{"description", " list "}});
    EXPECT_EQ(bash.command_description, "list");
    EXPECT_EQ(labels::tool_marks("WebFetch", {{"url", " https://a "}}).url, "https://a");
    EXPECT_EQ(labels::tool_marks("WebSearch", {{"query", " q "}}).subject_text, "q");
    EXPECT_TRUE(labels::tool_marks("TodoWrite", {{"todos", {{{"content", "c"}}}}}).live_plan);
}

TEST(ClaudeToolCallActivity, EachPathOfTheCallActivity) {
    struct Case {
        const char* name;
        json input;
        ChatTimelineActivityKind kind;
        std::string title;
        std::optional<std::string> subject;
        std::optional<std::string> detail;
        std::optional<std::string> command;
        std::optional<bool> plain_text;
        bool patch;
        bool raw;
        // Three states: monostate when no tool name is to be shown, as for Bash with its own title
        // and for the plan events; ChatToolUnnamed when the name is blank; otherwise the trimmed
        // name.
        std::variant<std::monostate, ChatToolUnnamed, std::string> display;
        std::optional<ChatToolCategory> family;
    };
    // Equal strings make no patch, so the row falls back to showing the raw input. Without the
    // patch it also loses the Edit category, but it keeps its number, 2.
    const json edit_same{{"file_path", "/a"}, {"old_string", "x"}, {"new_string", "x"}};
    // Has a recipient and a text, so it counts as a typed message: the message becomes the detail,
    // the trimmed summary the subject, and no raw arguments are shown.
    const json send{{"to", "peer"}, {"message", "hi there"}, {"summary", " greet "}};
    // Only the exact name Bash gets a title and a shell command; bash is treated like an
    // unfamiliar tool and shows its raw arguments. A command that is not a text leaves the row a
    // Bash row without a shell command. A message with a blank recipient falls back to raw JSON,
    // and its keys appear sorted, message before to, because nlohmann's default object type orders
    // them; expected texts must follow that order. The plan tools become events, and a blank plan
    // leaves ExitPlanMode without a detail. The last row shows that this function trims the name,
    // unlike known_tool_number.
    const std::vector<Case> cases{
        {"Bash", {{"command", "ls -la"}, {"description", "list"}}, ChatTimelineActivityKind::ToolCall, "Bash", "list",
         R"({"command":"ls -la","description":"list"})", "ls -la", true, false, false, {}, ChatToolCategory::Command},
        {"Bash", {{"command", 5}}, ChatTimelineActivityKind::ToolCall, "Bash", std::nullopt, R"({"command":5})",
         std::nullopt, true, false, false, {}, ChatToolCategory::Command},
        {"bash", {{"command", "ls"}}, ChatTimelineActivityKind::ToolCall, "", std::nullopt, R"({"command":"ls"})",
         std::nullopt, true, false, true, std::string("bash"), std::nullopt},
        {"Edit", edit_same, ChatTimelineActivityKind::ToolCall, "", "/a", edit_same.dump(), std::nullopt, true, false,
         true, std::string("Edit"), std::nullopt},
        {"Edit", {{"file_path", "/a"}, {"old_string", "x"}, {"new_string", "y"}}, ChatTimelineActivityKind::ToolCall,
         "", "/a", std::nullopt, std::nullopt, true, true, false, std::string("Edit"), ChatToolCategory::Edit},
        {"SendMessage", send, ChatTimelineActivityKind::ToolCall, "", "greet", "hi there", std::nullopt, false, false,
         false, std::string("SendMessage"), std::nullopt},
        {"SendMessage", {{"to", " "}, {"message", "m"}}, ChatTimelineActivityKind::ToolCall, "", std::nullopt,
         R"({"message":"m","to":" "})", std::nullopt, true, false, true, std::string("SendMessage"), std::nullopt},
        {"ExitPlanMode", {{"plan", "  "}}, ChatTimelineActivityKind::Event, "", std::nullopt, std::nullopt,
         std::nullopt, false, false, false, {}, std::nullopt},
        {"ExitPlanMode", {{"plan", " 1. do "}}, ChatTimelineActivityKind::Event, "", std::nullopt, "1. do",
         std::nullopt, false, false, false, {}, std::nullopt},
        {"EnterPlanMode", json::object(), ChatTimelineActivityKind::Event, "", std::nullopt, std::nullopt,
         std::nullopt, true, false, false, {}, std::nullopt},
        {" ", json(), ChatTimelineActivityKind::ToolCall, "", std::nullopt, "null", std::nullopt, true, false, true,
         ChatToolUnnamed{}, std::nullopt},
        {" Grep ", {{"pattern", "p"}}, ChatTimelineActivityKind::ToolCall, "", "p", R"({"pattern":"p"})",
         std::nullopt, true, false, true, std::string("Grep"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto activity = call_activity(c.name, "t1", c.input);
        const std::string label = std::string(c.name) + " " + c.input.dump();
        EXPECT_EQ(activity.activity_kind, c.kind) << label;
        EXPECT_EQ(activity.title, c.title) << label;
        EXPECT_EQ(activity.tool_call_id, "t1") << label;
        EXPECT_EQ(activity.summary_text, c.subject) << label;
        EXPECT_EQ(activity.output_text, c.detail) << label;
        EXPECT_EQ(activity.shell_command, c.command) << label;
        EXPECT_EQ(activity.plain_text, c.plain_text) << label;
        EXPECT_EQ(activity.patch.has_value(), c.patch) << label;
        EXPECT_FALSE(activity.marker_kind) << label;
        // Must stop here on failure, since the next checks dereference the tool.
        ASSERT_TRUE(activity.tool) << label;
        EXPECT_EQ(activity.tool->json_arguments, c.raw) << label;
        EXPECT_EQ(activity.tool->tool_name, c.display) << label;
        EXPECT_EQ(activity.tool->category, c.family) << label;
    }
    // The number depends on the name alone: it is there without any input and without a patch, and
    // Bash still has none.
    EXPECT_EQ(call_activity("ExitPlanMode", "t", json()).tool->action, 13);
    EXPECT_EQ(call_activity("Edit", "t", edit_same).tool->action, 2);
    EXPECT_EQ(call_activity("Bash", "t", {{"command", 5}}).tool->action, std::nullopt);
}

TEST(ClaudeToolCallActivity, CommandOutputEndsAndNotices) {
    // Its "t1" is also the command_id expected below. The descriptor itself must come through
    // unchanged.
    const chat::contracts::ProtocolCommandOutputDescriptor source{"thread", "turn", "t1", 1, 10, true};
    // The notice for every outcome except an exit code other than zero, which is named in its own
    // sentence.
    constexpr std::string_view kAvailable = "Command output available. Open to view.";
    struct Case {
        const char* name;
        std::optional<std::string> error;
        json record;
        std::int64_t elapsed;
        std::optional<std::int64_t> exit_code;
        std::string notice;
        std::optional<chat::contracts::ChatUnsentMark> end;
        std::optional<std::uint64_t> duration;
    };
    using chat::contracts::ChatUnsentMark;
    // The exit code is read from the start of the error text, so "Exit code 2" followed by more
    // lines gives 2. Without an error the code is 0, unless the record says that the command was
    // interrupted or timed out; then there is no code and a mark says why. An error that names no
    // code leaves it open too. Negative numbers are ignored: a time out of -1 counts as a plain
    // success with code 0, and an elapsed time of -4 gives no duration, while 0 is a valid one.
    const std::vector<Case> cases{
        {"success", std::nullopt, json(), 5, 0, std::string(kAvailable), std::nullopt, 5},
        {"exit 2", "Exit code 2\nmore\nlines", json(), 0, 2,
         "Process exited with code 2. Open output to view.", std::nullopt, 0},
        {"exit 0", "Exit code 0\nx", json(), 1, 0, std::string(kAvailable), std::nullopt, 1},
        {"error without code", "boom", json(), 1, std::nullopt, std::string(kAvailable), std::nullopt, 1},
        {"interrupted", std::nullopt, {{"interrupted", true}}, 1, std::nullopt, std::string(kAvailable),
         ChatUnsentMark::interrupted(), 1},
        {"timed out", std::nullopt, {{"timedOutAfterMs", 3000}}, 1, std::nullopt, std::string(kAvailable),
         ChatUnsentMark::timed_out(3000), 1},
        {"negative time out", std::nullopt, {{"timedOutAfterMs", -1}}, -4, 0, std::string(kAvailable), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto activity = command_output_activity("Bash", "ls", source, c.error, c.record, c.elapsed);
        EXPECT_EQ(activity.activity_kind, ChatTimelineActivityKind::ToolOutput) << c.name;
        EXPECT_EQ(activity.title, "Bash") << c.name;
        // Summary and output hold the same short notice; the output itself is only referred to
        // through the descriptor.
        EXPECT_EQ(activity.summary_text, c.notice) << c.name;
        EXPECT_EQ(activity.output_text, c.notice) << c.name;
        EXPECT_EQ(activity.shell_command, "ls") << c.name;
        ASSERT_TRUE(activity.command_output) << c.name;
        // std::get throws if the variant holds another form, which gtest reports as a failure of
        // this test.
        const auto& output = std::get<chat::contracts::ChatTimelineCommandOutput::Protocol>(activity.command_output->form);
        EXPECT_EQ(output.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(output.command_id, "t1") << c.name;
        EXPECT_EQ(output.output, source) << c.name;
        ASSERT_TRUE(activity.tool) << c.name;
        EXPECT_EQ(activity.tool->unsent_mark, c.end) << c.name;
        EXPECT_EQ(activity.tool->duration_ms, c.duration) << c.name;
        EXPECT_EQ(activity.tool->category, ChatToolCategory::Command) << c.name;
        EXPECT_FALSE(activity.tool->verbatim_detail) << c.name;
    }
}

} // namespace
} // namespace tovalo::agents::claude::projection::tools
