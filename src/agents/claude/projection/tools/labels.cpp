/*
 * Derives what a tool call is about from its name and JSON input, without keeping any state. Much
 * of it rests on one ordered key list: the first key with non-blank text wins, and
 * subject_file_path, tool_subject and labels_action_subject each accept or refuse that winner
 * depending on which key it was. tool_marks brings the parts together: a branch for the tool's
 * family runs first, then the tool number and a possible action subject are added. Input that is
 * missing or has the wrong type leads to empty optionals, not to errors.
 */
#include "agents/claude/projection/tools/labels.hpp"

#include "agents/claude/projection/json_fields.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tovalo::agents::claude::projection::tools::labels {

namespace {

using chat::contracts::ChatLivePlan;
using chat::contracts::ChatLivePlanStep;
using chat::contracts::ChatLivePlanStepStatus;
using chat::contracts::ChatTimelineTool;
using chat::contracts::ChatToolCategory;
using chat::contracts::ChatToolSubject;

struct LabelsKnownTool {
    std::string_view name;
    std::uint8_t number;
};

// Names that share a number count as the same tool, as MultiEdit does with Edit (2) and KillShell
// with KillBash (22). "Bash" and "LS" have no entry, so they get no number although tool_marks has
// branches for them.
constexpr LabelsKnownTool kLabelsKnownTools[] = {
    {"Read", 1},
    {"Edit", 2},
    {"MultiEdit", 2},
    {"Write", 4},
    {"NotebookEdit", 5},
    {"Grep", 6},
    {"Glob", 7},
    {"WebFetch", 8},
    {"WebSearch", 9},
    {"AskUserQuestion", 10},
    {"ToolSearch", 11},
    {"TodoWrite", 12},
    {"ExitPlanMode", 13},
    {"EnterPlanMode", 14},
    {"TaskCreate", 15},
    {"TaskUpdate", 16},
    {"TaskGet", 17},
    {"TaskList", 18},
    {"TaskOutput", 19},
    {"TaskStop", 20},
    {"BashOutput", 21},
    {"KillBash", 22},
    {"KillShell", 22},
    {"Monitor", 23},
    {"Skill", 24},
    {"SendMessage", 25},
    {"ListAgents", 26},
    {"ReadNotifications", 27},
    {"SendUserFile", 28},
    {"Artifact", 29},
    {"Agent", 30},
    {"Workflow", 31},
    {"ListMcpResources", 32},
    {"ReadMcpResource", 33},
    {"ReadMcpResourceDir", 34},
    {"RefreshMcpTools", 35},
    {"EnterWorktree", 36},
    {"ExitWorktree", 37},
    {"CronCreate", 38},
    {"CronDelete", 39},
    {"CronList", 40},
    {"ScheduleWakeup", 41},
    {"RemoteTrigger", 42},
    {"PushNotification", 43},
    {"ReportFindings", 44},
    {"Projects", 45},
    {"SendFeedback", 46},
    {"ClaudeDesign", 47},
    {"ProposeSkills", 48},
    {"ProposeGoal", 49},
    {"ShowOnboardingRolePicker", 50},
    {"LSP", 51},
};

// The order is the priority. With {"description": "List files", "path": "src"} the description
// wins and the path is not considered. The array size has to follow the list: a size that is too
// large would leave empty keys at the end.
constexpr std::array<std::string_view, 14> kLabelsSubjectKeys{
    "subject", "description", "title", "summary", "caption", "file_path", "notebook_path",
    "path",    "url",         "pattern", "query", "skill",   "name",      "action",
};

// The member's text trimmed, none when it is absent, not a text or blank.
std::optional<std::string> labels_trimmed(const nlohmann::json& value, std::string_view key) {
    const std::string* text = fields::text(value, key);
    if (text == nullptr) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Tests presence, not content: an offset of 0 or an empty text counts, an explicit null does not.
bool labels_present(const nlohmann::json& input, std::string_view key) {
    const nlohmann::json* value = fields::member(input, key);
    return value != nullptr && !value->is_null();
}

// The subject of a browser-style input: its "action" key, or the first
// element of its "actions" array.
std::optional<ChatToolSubject> labels_action_subject(const nlohmann::json& input) {
    // A winning subject key settles the matter. If a description or path comes before "action"
    // there is no action subject at all, and the "actions" array is looked at only when none of
    // the subject keys holds text.
    if (const auto field = subject_field(input)) {
        if (field->first == "action") return ChatToolSubject{ChatToolSubject::Action{field->second}};
        return std::nullopt;
    }
    const nlohmann::json* actions = fields::member(input, "actions");
    if (actions == nullptr || !actions->is_array() || actions->empty()) return std::nullopt;
    const nlohmann::json& first = actions->front();
    const nlohmann::json& first_input = fields::member_or_null(first, "input");
    auto action = labels_trimmed(first_input, "action");
    // Without a usable action in its input, the element is described by its own "name".
    if (!action) action = labels_trimmed(first, "name");
    if (!action) return std::nullopt;
    // The last value counts the actions after the first, so three actions give 2. The check for an
    // empty array above keeps this unsigned subtraction from wrapping.
    return ChatToolSubject{
        ChatToolSubject::Actions{std::move(*action), labels_trimmed(first_input, "url"), actions->size() - 1}};
}

} // namespace

std::optional<std::uint8_t> known_tool_number(std::string_view name) {
    for (const auto& tool : kLabelsKnownTools) {
        if (tool.name == name) return tool.number;
    }
    return std::nullopt;
}

// The returned key is a view into the static key list, so it stays valid after the input is gone.
// Callers compare it to learn which key won.
std::optional<std::pair<std::string_view, std::string>> subject_field(const nlohmann::json& input) {
    for (const std::string_view key : kLabelsSubjectKeys) {
        if (auto text = labels_trimmed(input, key)) return std::pair{key, std::move(*text)};
    }
    return std::nullopt;
}

std::optional<std::string> tool_subject(std::string_view name, const nlohmann::json& input) {
    // tool_marks gives these three a typed subject built from the url or the pattern, so no plain
    // subject is returned for them.
    if (name == "WebFetch" || name == "Grep" || name == "Glob") return std::nullopt;
    auto field = subject_field(input);
    // An "action" winner is left to labels_action_subject, which wraps it in its own subject type.
    if (!field || field->first == "action") return std::nullopt;
    return std::move(field->second);
}

// Gives a path only when a path key is the winner. An input with both "title" and "file_path"
// yields none, because "title" comes earlier in the key list.
std::optional<std::string> subject_file_path(const nlohmann::json& input) {
    auto field = subject_field(input);
    if (!field) return std::nullopt;
    if (field->first != "file_path" && field->first != "notebook_path" && field->first != "path") return std::nullopt;
    return std::move(field->second);
}

std::string file_name(std::string_view path) {
    // Trailing separators are cut first, so that a directory path still has a name: "src/lib/" is
    // kept as "src/lib" and gives "lib".
    const auto last_kept = path.find_last_not_of("/\\");
    if (last_kept == std::string_view::npos) return std::string(path);
    const std::string_view kept = path.substr(0, last_kept + 1);
    const auto separator = kept.find_last_of("/\\");
    return std::string(separator == std::string_view::npos ? kept : kept.substr(separator + 1));
}

// Entries without content are dropped. A list that leaves no step gives no plan at all, so a
// returned plan has at least one step.
std::optional<ChatLivePlan> todo_plan(const nlohmann::json& input) {
    const nlohmann::json* todos = fields::member(input, "todos");
    if (todos == nullptr || !todos->is_array()) return std::nullopt;
    ChatLivePlan plan;
    for (const auto& todo : *todos) {
        auto content = labels_trimmed(todo, "content");
        if (!content) continue;
        // Pending also stands for a status that is missing, is not a text or has an unknown value.
        ChatLivePlanStepStatus status = ChatLivePlanStepStatus::Pending;
        if (const std::string* given = fields::text(todo, "status")) {
            const std::string_view trimmed = utils::text::trim(*given);
            if (trimmed == "in_progress") status = ChatLivePlanStepStatus::InProgress;
            if (trimmed == "completed") status = ChatLivePlanStepStatus::Completed;
        }
        plan.steps.push_back(ChatLivePlanStep{std::move(*content), status});
    }
    if (plan.steps.empty()) return std::nullopt;
    return plan;
}

ChatTimelineTool tool_marks(std::string_view name, const nlohmann::json& input) {
    ChatTimelineTool tool;
    if (name == "Read") {
        tool.file_path = subject_file_path(input);
        tool.show_line_label = labels_present(input, "offset") || labels_present(input, "limit");
    } else if (name == "LS" || name == "Grep" || name == "Glob") {
        // A missing or blank path means the current directory. For "LS" only this directory is
        // recorded; a pattern in its input is ignored.
        tool.search_directory = labels_trimmed(input, "path").value_or(".");
        if (auto pattern = labels_trimmed(input, "pattern")) {
            if (name == "Grep") tool.subject = ChatToolSubject{ChatToolSubject::SearchQuery{std::move(*pattern)}};
            if (name == "Glob") tool.subject = ChatToolSubject{ChatToolSubject::FilePattern{std::move(*pattern)}};
        }
    } else if (name == "Bash" || name == "Monitor") {
        tool.command_description = labels_trimmed(input, "description");
        tool.category = ChatToolCategory::Command;
    } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
        tool.file_path = subject_file_path(input);
        tool.category = ChatToolCategory::Edit;
    } else if (name == "WebFetch") {
        tool.url = labels_trimmed(input, "url");
        if (tool.url) tool.subject = ChatToolSubject{ChatToolSubject::Fetch{*tool.url, labels_trimmed(input, "prompt")}};
    } else if (name == "WebSearch") {
        tool.subject_text = labels_trimmed(input, "query");
        tool.category = ChatToolCategory::WebSearch;
    } else if (name == "TodoWrite") {
        tool.live_plan = todo_plan(input);
        tool.category = ChatToolCategory::Plan;
    } else {
        // Tools without a branch of their own still get a file path if a path key wins in their
        // input.
        tool.file_path = subject_file_path(input);
    }
    tool.action = known_tool_number(name);
    // The three names left out keep the typed subject set in their branch, even if their input
    // also carries an action. The other branches set no typed subject, so nothing is overwritten
    // here.
    if (name != "Grep" && name != "Glob" && name != "WebFetch") {
        if (auto subject = labels_action_subject(input)) tool.subject = std::move(subject);
    }
    tool.verbatim_detail = true;  // built from the call's input
    return tool;
}

} // namespace tovalo::agents::claude::projection::tools::labels
