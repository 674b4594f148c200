/*
 * Builds the rows for a tool call and for the output of a finished shell command. call_activity
 * chooses a layout by tool name, fills it through tool_activity and then attaches the marks from
 * labels::tool_marks. The order matters there: whether a patch could be built decides the detail
 * text, the category and the JSON flag. command_output_activity works from the result instead,
 * deriving an end mark, an exit code and a notice. Nothing is remembered between calls.
 */
#include "agents/claude/projection/tools/tools.hpp"

#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/projection/tools/edits.hpp"
#include "agents/claude/projection/tools/interaction.hpp"
#include "agents/claude/projection/tools/labels.hpp"
#include "agents/claude/projection/tools/results.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::projection::tools {

namespace {

using chat::contracts::ChatTimelineActivity;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineCommandOutput;
using chat::contracts::ChatTimelineTool;
using chat::contracts::ChatToolCategory;
using chat::contracts::ChatToolUnnamed;
using chat::contracts::ChatUnsentMark;

// The two plan mode calls use this kind. Since it is not ToolCall, call_activity also gives them
// no tool name.
constexpr auto kToolsNoteActivity = ChatTimelineActivityKind::Event;

bool tools_is_shell(std::string_view name) { return name == "Bash" || name == "Monitor"; }

std::optional<std::string> tools_trimmed(const nlohmann::json& value, std::string_view key) {
    const std::string* text = fields::text(value, key);
    if (text == nullptr) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Unlike tools_trimmed, this keeps the command exactly as given, surrounding blanks included, and
// a blank command still counts as one.
std::optional<std::string> tools_command(const nlohmann::json& input) {
    const std::string* command = fields::text(input, "command");
    return command == nullptr ? std::nullopt : std::optional<std::string>(*command);
}

} // namespace

void set_detail_format(ChatTimelineActivity& activity, DetailFormat format) {
    switch (format) {
    case DetailFormat::Markdown: activity.plain_text = false; break;
    case DetailFormat::PlainText: activity.plain_text = true; break;
    // Unset is a third state next to true and false, so the default must not be written as false.
    case DetailFormat::Default: activity.plain_text.reset(); break;
    }
}

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sets plain text on every activity it builds, so a caller that wants Markdown has to change the
// format after this call, not before.
ChatTimelineActivity tool_activity(ChatTimelineActivityKind kind, std::string_view title, std::string_view tool_use_id,
                                   std::optional<std::string> subject, std::optional<std::string> detail,
                                   std::optional<std::string> command) {
    ChatTimelineActivity activity;
    activity.activity_kind = kind;
    activity.title = std::string(title);
    activity.tool_call_id = std::string(tool_use_id);
    activity.summary_text = std::move(subject);
    activity.output_text = std::move(detail);
    activity.shell_command = std::move(command);
    set_detail_format(activity, DetailFormat::PlainText);
    return activity;
}

ChatTimelineActivity call_activity(std::string_view name, std::string_view tool_use_id, const nlohmann::json& input) {
    ChatTimelineActivity activity;
    bool raw_input = false;
    if (tools_is_shell(name)) {
        // The detail is compact JSON here too, but raw_input stays false, so json_arguments is not
        // set for shell calls. They also carry their name in the title, where the other layouts
        // leave the title empty.
        activity = tool_activity(ChatTimelineActivityKind::ToolCall, name, tool_use_id, labels::tool_subject(name, input),
                                 compact_json(input), tools_command(input));
    } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
        activity = tool_activity(ChatTimelineActivityKind::ToolCall, "", tool_use_id, labels::tool_subject(name, input),
                                 std::nullopt, std::nullopt);
        activity.patch = edits::file_patch(name, tool_use_id, input);
        // Without a patch the input itself becomes the detail, so that the row still shows what
        // was asked for.
        if (!activity.patch) {
            activity.output_text = compact_json(input);
            raw_input = true;
        }
    } else if (name == "SendMessage" && interaction::is_typed_message(input)) {
        // Only typed messages come here. Any other "SendMessage" input goes to the last branch and
        // is shown as JSON.
        activity = tool_activity(ChatTimelineActivityKind::ToolCall, "", tool_use_id, tools_trimmed(input, "summary"),
                                 interaction::message_text(input), std::nullopt);
        set_detail_format(activity, DetailFormat::Markdown);
    } else if (name == "ExitPlanMode") {
        // A missing or blank plan leaves the row without a detail; the input is not shown in its
        // place.
        activity = tool_activity(kToolsNoteActivity, "", tool_use_id, std::nullopt, tools_trimmed(input, "plan"),
                                 std::nullopt);
        set_detail_format(activity, DetailFormat::Markdown);
    } else if (name == "EnterPlanMode") {
        activity = tool_activity(kToolsNoteActivity, "", tool_use_id, std::nullopt, std::nullopt, std::nullopt);
    } else {
        activity = tool_activity(ChatTimelineActivityKind::ToolCall, "", tool_use_id, labels::tool_subject(name, input),
                                 compact_json(input), std::nullopt);
        raw_input = true;
    }
    ChatTimelineTool tool = labels::tool_marks(name, input);
    if (activity.activity_kind == ChatTimelineActivityKind::ToolCall && !tools_is_shell(name)) {
        const std::string_view trimmed = utils::text::trim(name);
        // A blank name is marked as unnamed explicitly and not stored as an empty text.
        if (trimmed.empty()) {
            tool.tool_name = ChatToolUnnamed{};
        } else {
            tool.tool_name = std::string(trimmed);
        }
    }
    // tool_marks assigns the edit category from the name alone. An "Edit" call whose input gave no
    // patch has no change to present, so it loses the category here.
    if (!activity.patch && tool.category == ChatToolCategory::Edit) tool.category.reset();
    tool.json_arguments = raw_input;
    activity.tool = std::move(tool);
    return activity;
}

ChatTimelineActivity command_output_activity(std::string_view name, std::string_view command,
                                             const chat::contracts::ProtocolCommandOutputDescriptor& source,
                                             const std::optional<std::string>& error, const nlohmann::json& result,
                                             std::int64_t elapsed_ms) {
    std::optional<ChatUnsentMark> end;
    // An interruption takes precedence: a result that also reports a timeout is marked as
    // interrupted.
    if (fields::is_true(result, "interrupted")) {
        end = ChatUnsentMark::interrupted();
    } else if (const auto timeout = fields::unsigned_integer(result, "timedOutAfterMs")) {
        end = ChatUnsentMark::timed_out(*timeout);
    }
    std::optional<std::int64_t> exit_code;
    std::string notice = "Command output available. Open to view.";
    // A failed call has a code only if its text reports one: "Exit code 2" gives 2 and the notice
    // that names it, while other error texts leave the code unset. Code 0 is assumed only with no
    // error, interruption or timeout, since a command that was cut short did not exit by itself.
    if (error) {
        exit_code = results::reported_exit_code(*error);
        if (exit_code && *exit_code != 0) notice = fmt::format("Process exited with code {}. Open output to view.", *exit_code);
    } else if (!end) {
        exit_code = 0;
    }
    // The notice serves as both summary and detail. The output itself is not copied into the row
    // but reached through `source`.
    ChatTimelineActivity activity = tool_activity(ChatTimelineActivityKind::ToolOutput, name, source.item_id, notice,
                                                  notice, std::string(command));
    activity.command_output = ChatTimelineCommandOutput{
        ChatTimelineCommandOutput::Protocol{exit_code, source.item_id, std::string(command), source}};
    ChatTimelineTool tool;
    // A negative time, as a clock set back could produce, would turn into a huge unsigned value,
    // so the duration stays unset.
    if (elapsed_ms >= 0) tool.duration_ms = static_cast<std::uint64_t>(elapsed_ms);
    tool.unsent_mark = end;
    tool.category = ChatToolCategory::Command;
    activity.tool = std::move(tool);
    return activity;
}

} // namespace tovalo::agents::claude::projection::tools
