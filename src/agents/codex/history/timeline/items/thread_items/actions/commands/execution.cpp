/*
 * Turns one command item into a plan row, a command row, or a command row followed by an output
 * row. The raw command is tested for a plan update first, since that replaces the other rows.
 * Otherwise execution_output_record finds where the output is kept, and execution_output_text
 * decides whether there is anything to show. A record that was found ends up on the last row
 * returned: the output row if there is one, else the command row.
 */
#include "agents/codex/history/timeline/items/thread_items/actions/commands/execution.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/history/string_field.hpp"
#include "agents/codex/history/timeline/items/thread_items/builders.hpp"
#include "agents/codex/rows/command_display.hpp"
#include "agents/codex/rows/custom_tool_call/normalization.hpp"
#include "agents/codex/rows/text/activity_entries.hpp"
#include "chat/contracts/command_output.hpp"
#include "chat/timeline/shell_command_text/shell_command_text.hpp"
#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::execution {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineCommandOutput;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineTool;
using chat::contracts::CodexToolMark;
namespace json_members = app_server::json_members;

namespace {

// Prefers the logical command when one can be read from the text. A blank result becomes the
// title, so the shown command is never empty.
std::string execution_display_command(const std::string& command) {
    const auto logical = chat::timeline::shell_command_text::logical_shell_command_from_text(command);
    const std::string_view trimmed = utils::text::trim(logical ? *logical : command);
    return trimmed.empty() ? std::string(kCommandTitle) : std::string(trimmed);
}

// An absent member and a value that cannot be read as an unsigned number both give none; the read
// error is dropped.
std::optional<std::uint64_t> execution_u64(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    auto read = platform::json::read_u64(*value);
    return read ? std::optional<std::uint64_t>(*read) : std::nullopt;
}

// Where the finished command's output lives: the app-server's own output
// (history only), a failed store, or the desktop's stored artefact, in this
// order; none when the item names none of them.
std::optional<ChatTimelineCommandOutput> execution_output_record(const std::optional<std::string>& thread_id,
                                                                 std::string_view id_prefix, std::uint64_t ordinal,
                                                                 const nlohmann::json& item,
                                                                 const std::string& command_id,
                                                                 const std::string& command,
                                                                 std::optional<std::int64_t> exit_code) {
    const std::string_view thread = thread_id ? utils::text::trim(*thread_id) : std::string_view();
    // Without a thread id, as for live items, the app-server's source is passed over even if the
    // item has one.
    if (const nlohmann::json* source = json_members::member(item, "outputSource");
        !thread.empty() && source != nullptr && source->is_object()) {
        const auto bytes = execution_u64(json_members::member(*source, "availableBytes"));
        const nlohmann::json* complete = json_members::member(*source, "capturedComplete");
        // Both members are needed for a descriptor; if either is missing or of the wrong type, the
        // forms below are still tried.
        if (bytes && complete != nullptr && complete->is_boolean()) {
            ChatTimelineCommandOutput::Protocol protocol{
                exit_code, command_id, command,
                chat::contracts::ProtocolCommandOutputDescriptor{std::string(thread), std::string(id_prefix),
                                                                 command_id, ordinal, *bytes, complete->get<bool>()}};
            return ChatTimelineCommandOutput{std::move(protocol)};
        }
    }
    // Tested before the descriptor, so a failed store wins when an item has both. The flag set
    // here makes the caller leave out the output row.
    if (const nlohmann::json* failed = json_members::member(item, "outputStorageFailed");
        failed != nullptr && failed->is_boolean() && failed->get<bool>()) {
        return ChatTimelineCommandOutput{ChatTimelineCommandOutput::Artifact{exit_code, command_id, command,
                                                                             std::nullopt, true}};
    }
    if (const nlohmann::json* descriptor = json_members::member(item, "outputDescriptor")) {
        // A descriptor that cannot be read is treated like a missing one, which lets the printed
        // text be used instead.
        auto read = chat::contracts::read_command_output_artifact_descriptor(*descriptor);
        if (read) {
            return ChatTimelineCommandOutput{ChatTimelineCommandOutput::Artifact{exit_code, command_id, command,
                                                                                 std::move(*read), false}};
        }
    }
    return std::nullopt;
}

// The two texts of an output row: the detail is a preview of the body, or equal to it when the row
// only points to stored output.
struct ExecutionOutputText {
    std::string detail;
    std::string body;
};

// None means that there is nothing worth a row of its own.
std::optional<ExecutionOutputText> execution_output_text(const nlohmann::json& item,
                                                         const std::optional<ChatTimelineCommandOutput>& record,
                                                         std::optional<std::int64_t> exit_code) {
    // An unknown exit code counts as no failure: none and 0 give false, 2 gives true.
    const bool failed_exit = exit_code && *exit_code != 0;
    // With a record the printed text is not read at all. Exit code 2 gives "Process exited with
    // code 2. Open output to view."
    if (record) {
        std::string text = failed_exit
                               ? fmt::format("Process exited with code {}. Open output to view.", *exit_code)
                               : std::string(kOutputAvailableText);
        return ExecutionOutputText{text, text};
    }
    const std::string* printed = json_members::string_member(item, "aggregatedOutput");
    // Control sequences are rendered before the blank test, so output that leaves nothing visible
    // counts as blank.
    std::string rendered =
        chat::timeline::terminal_output::render_terminal_controls(printed != nullptr ? *printed : std::string());
    std::string text;
    if (utils::text::is_blank(rendered)) {
        // For a printed "\n", exit code 0 gives no row, while exit code 2 gives "Process exited
        // with code 2".
        if (!failed_exit) return std::nullopt;
        text = fmt::format("Process exited with code {}", *exit_code);
    } else if (failed_exit) {
        text = fmt::format("Process exited with code {}\n\n{}", *exit_code, utils::text::trim(rendered));
    } else {
        // Successful output keeps its outer whitespace, such as the indent of its first line; only
        // the failure text above is trimmed.
        text = std::move(rendered);
    }
    return ExecutionOutputText{rows::command_display::command_output_preview_text(text), text};
}

ChatTimelineEntry execution_plan_row(std::string id, std::int64_t timestamp, std::string details) {
    auto entry = rows::text::activity_entries::build_activity_entry_with_metadata(
        std::move(id), timestamp, ChatTimelineActivityKind::Reasoning, std::string(kPlanUpdatedTitle), std::nullopt,
        std::move(details), std::nullopt, std::nullopt, std::nullopt);
    auto& tool = entry.activity->tool;
    // Only what the builder left empty is filled in, so a tool or mark it has already set is kept.
    if (!tool) tool = ChatTimelineTool{};
    if (!tool->codex_mark) tool->codex_mark = CodexToolMark::Plan;
    return entry;
}

} // namespace

std::vector<ChatTimelineEntry> command_execution_entries(const std::optional<std::string>& thread_id,
                                                         std::string_view id_prefix, std::int64_t timestamp,
                                                         std::uint64_t ordinal, const nlohmann::json& item,
                                                         bool completed) {
    using builders::build_activity_entry_with_tool_call_id;
    auto base = string_field(item, "id");
    // Both rows build their own ids from this one and carry it as tool call id, which ties the
    // output to its command. Prefix "turn-7" at time 1000 gives "turn-7-1000".
    const std::string id = base ? std::move(*base) : fmt::format("{}-{}", id_prefix, timestamp);
    const std::string* command_member = json_members::string_member(item, "command");
    const std::string command = command_member != nullptr ? *command_member : std::string();

    // Tested on the raw command, before it is changed for display. The plan row keeps the plain id
    // without the "app-command-" prefix and appears whether or not the command has finished.
    if (auto plan = rows::custom_tool_call::normalization::nested_update_plan_details(command)) {
        return {execution_plan_row(id, timestamp, std::move(*plan))};
    }

    const std::string display = execution_display_command(command);
    platform::json::OrderedJson arguments = platform::json::OrderedJson::object();
    // The arguments hold the shown command, not the raw one, so both places in the row agree.
    arguments["cmd"] = display;
    if (const std::string* cwd = json_members::string_member(item, "cwd")) arguments["cwd"] = *cwd;

    ChatTimelineTool tool;
    // A duration is taken only from a finished command; a running one has none.
    if (completed) tool.duration_ms = execution_u64(json_members::member(item, "durationMs"));
    tool.codex_mark = CodexToolMark::Command;

    auto command_entry = build_activity_entry_with_tool_call_id(
        fmt::format("app-command-{}", id), timestamp, ChatTimelineActivityKind::ToolCall, std::string(kCommandTitle),
        display, platform::json::dump(arguments), id);
    // Copied, not moved, because the output row needs the same tool data later.
    command_entry.activity->tool = tool;
    command_entry.activity->shell_command = display;

    const auto exit_code = json_members::i64_member(item, "exitCode");
    // Looked up for running commands too, since the command row can carry the record when no
    // output row follows.
    auto record = execution_output_record(thread_id, id_prefix, ordinal, item, id, display, exit_code);
    // The alternative is tested before std::get, which would throw for a Protocol record.
    const bool storage_failed = record && std::holds_alternative<ChatTimelineCommandOutput::Artifact>(record->form) &&
                                std::get<ChatTimelineCommandOutput::Artifact>(record->form).local_store_failed;
    std::optional<ExecutionOutputText> output;
    if (completed && !storage_failed) output = execution_output_text(item, record, exit_code);
    // Reached when the command is still running, when storing its output failed, or when it
    // printed nothing and did not fail. The command row then carries the record, if any, so a
    // storage failure still reaches the timeline.
    if (!output) {
        command_entry.activity->command_output = std::move(record);
        return {std::move(command_entry)};
    }

    // One millisecond later sorts the output after its command: 1000 becomes 1001. At the largest
    // value the addition would overflow, so both rows share the time and only their order in the
    // list separates them.
    const std::int64_t output_time =
        timestamp == std::numeric_limits<std::int64_t>::max() ? timestamp : timestamp + 1;
    auto output_entry = build_activity_entry_with_tool_call_id(
        fmt::format("app-command-{}-output", id), output_time, ChatTimelineActivityKind::ToolOutput,
        std::string(kCommandTitle), std::move(output->detail), std::move(output->body), id);
    // The record goes to this row alone; the command row stays without one.
    output_entry.activity->command_output = std::move(record);
    output_entry.activity->tool = std::move(tool);
    output_entry.activity->shell_command = display;
    // Filled by push_back because a braced list would copy both entries.
    std::vector<ChatTimelineEntry> entries;
    entries.push_back(std::move(command_entry));
    entries.push_back(std::move(output_entry));
    return entries;
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::execution
