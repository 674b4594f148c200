/*
 * Chooses, by an item's "type", which builder makes its entries, and settles what is left out.
 * Live items go through live_entries_unmarked and then the mark pass; finished ones mostly come
 * from the settled builders, running ones from running_live_item_entry. Saved items enter through
 * project_app_server_history_item, which first sorts out commands, hidden items and types without
 * a projection, then takes the live path as completed. Running and finished rows match because
 * both sides take the id from settled::item_entry_id.
 */
#include "agents/codex/history/timeline/items/thread_items/live/live_projection.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/child_threads/subagent_tools.hpp"
#include "agents/codex/history/timeline/items/thread_items/actions/commands/dynamic.hpp"
#include "agents/codex/history/timeline/items/thread_items/actions/commands/execution.hpp"
#include "agents/codex/history/timeline/items/thread_items/actions/tool_lifecycle.hpp"
#include "agents/codex/history/timeline/items/thread_items/builders.hpp"
#include "agents/codex/history/timeline/items/thread_items/collaboration.hpp"
#include "agents/codex/history/timeline/items/thread_items/events.hpp"
#include "agents/codex/history/timeline/items/thread_items/fields.hpp"
#include "agents/codex/history/timeline/items/thread_items/settled/settled_item.hpp"
#include "agents/codex/rows/command_display.hpp"
#include "agents/codex/rows/custom_tool_call/normalization.hpp"
#include "agents/codex/rows/parser_diagnostics.hpp"
#include "agents/codex/rows/patches.hpp"
#include "agents/codex/rows/text/activity_entries.hpp"
#include "agents/codex/rows/tool_marks.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tovalo::agents::codex::history::timeline::items::thread_items::live {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineTool;
namespace tool_lifecycle = actions::tool_lifecycle;

namespace {

const std::string* live_item_type(const nlohmann::json& item) {
    return app_server::json_members::string_member(item, "type");
}

// Creates the tool only when the activity has none, so setting the mark leaves the other fields of
// an existing tool as they are.
void live_mark_plan(ChatTimelineEntry& entry) {
    if (!entry.activity) return;
    if (!entry.activity->tool) entry.activity->tool = ChatTimelineTool{};
    entry.activity->tool->codex_mark = chat::contracts::CodexToolMark::Plan;
}

ChatTimelineEntry live_running_row(std::string id, std::int64_t timestamp, ChatTimelineActivityKind kind,
                                   std::string title, std::optional<std::string> detail,
                                   std::optional<std::string> body, std::optional<std::string> tool_call_id) {
    return builders::build_activity_entry_with_tool_call_id(std::move(id), timestamp, kind, std::move(title),
                                                            std::move(detail), std::move(body),
                                                            std::move(tool_call_id));
}

// Gives a row only when the call's payload reads as a plan; on none the caller falls back to the
// ordinary tool row. Running and completed calls differ in title alone, and the shared id lets the
// second replace the first.
std::optional<ChatTimelineEntry> live_dynamic_plan_row(std::string_view id_prefix, std::int64_t timestamp,
                                                       const nlohmann::json& item, bool completed) {
    auto details = actions::commands::dynamic::dynamic_tool_plan_details(item);
    if (!details) return std::nullopt;
    auto entry = rows::text::activity_entries::build_activity_entry_with_metadata(
        settled::item_entry_id(id_prefix, timestamp, item), timestamp, ChatTimelineActivityKind::Reasoning,
        completed ? "Plan updated" : "Updating plan", std::nullopt, std::move(details), std::nullopt, std::nullopt,
        std::nullopt);
    live_mark_plan(entry);
    return entry;
}

// Replies of a finished "wait" that only say it is done.
constexpr std::array<std::string_view, 7> kLiveWaitDoneWords{"waiting", "running",  "pending",  "success",
                                                             "complete", "completed", "succeeded"};
constexpr std::string_view kLiveExitPrefix = "Process exited with code ";

// Looks through the output line by line, each trimmed, for an exit report other than code 0.
// "done\nProcess exited with code 2" gives true on its second line, while "Process exited with
// code 0" and text without such a line give false.
bool live_wait_reports_failed_exit(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        // Without a further line feed, find gives npos and min turns it into the end of the text.
        // The last line is then still read, and `start` becomes size + 1, which ends the loop.
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::string_view line = utils::text::trim(output.substr(start, end - start));
        if (line.size() > 24 && line.starts_with(kLiveExitPrefix) &&
            !platform::text::ascii_iequals(line, "Process exited with code 0")) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Decides whether a finished "wait" tells the reader anything. An item with an error is kept; no
// output at all, a bare status word such as " Completed ", or output that is blank once prepared
// for display is dropped.
bool live_suppress_completed_wait(const nlohmann::json& item) {
    if (tool_lifecycle::tool_item_has_error(item)) return false;
    // Text under the error keys is read before the result keys, and only the first one found is
    // judged.
    auto output = tool_lifecycle::tool_item_value(item, tool_lifecycle::kToolErrorKeys);
    if (!output) output = tool_lifecycle::tool_item_value(item, tool_lifecycle::kToolResultKeys);
    if (!output) return true;
    const std::string_view trimmed = utils::text::trim(*output);
    // The comparison needs a lowered copy; the checks below still work on the text in its own
    // case, because the exit prefix is matched case by case.
    std::string lowered(trimmed);
    std::ranges::transform(lowered, lowered.begin(), platform::text::ascii_lower);
    if (std::ranges::find(kLiveWaitDoneWords, lowered) != kLiveWaitDoneWords.end()) return true;
    // Must come before the display check: a failed exit keeps the row even when nothing else in
    // the output would be shown.
    if (live_wait_reports_failed_exit(trimmed)) return false;
    return utils::text::is_blank(rows::command_display::command_output_for_display("exec_command", trimmed));
}

// Returns the entries before the tool marks are set, so callers should go through
// timeline_entries_from_app_server_live_item. A missing type gives an empty list without a report,
// and so does a builder that returns none, since `push` drops it.
std::vector<ChatTimelineEntry> live_entries_unmarked(std::string_view id_prefix, std::int64_t timestamp,
                                                     const nlohmann::json& item, bool completed) {
    std::vector<ChatTimelineEntry> entries;
    auto push = [&entries](std::optional<ChatTimelineEntry> entry) {
        if (entry) entries.push_back(std::move(*entry));
    };
    const std::string* type_ptr = live_item_type(item);
    if (type_ptr == nullptr) return entries;
    const std::string& type = *type_ptr;

    if (type == "plan" || type == "reasoning" || type == "webSearch" || type == "mcpToolCall" ||
        type == "imageGeneration") {
        push(completed ? settled::timeline_entry_from_app_server_item(id_prefix, timestamp, item)
                       : running_live_item_entry(id_prefix, timestamp, item, type));
    } else if (type == "dynamicToolCall") {
        // Suppression is asked first, yet an "exec" that carries a plan gets past it, because the
        // suppression check looks for plan details itself. The plan row then takes the place of
        // the general tool row.
        if (should_suppress_dynamic_tool_lifecycle(item, completed)) return entries;
        if (auto plan = live_dynamic_plan_row(id_prefix, timestamp, item, completed)) {
            push(std::move(plan));
        } else {
            push(completed ? settled::timeline_entry_from_app_server_item(id_prefix, timestamp, item)
                           : running_live_item_entry(id_prefix, timestamp, item, type));
        }
    } else if (type == "userMessage" || type == "agentMessage" || type == "imageView" ||
               type == "enteredReviewMode" || type == "exitedReviewMode" || type == "functionCallOutput") {
        // These types have no running form here: `completed` is ignored, and an item that is still
        // running gets the same kind of row as a finished one.
        push(settled::timeline_entry_from_app_server_item(id_prefix, timestamp, item));
    } else if (type == "fileChange") {
        push(file_change_live_entry(id_prefix, timestamp, item, completed));
    } else if (type == "commandExecution") {
        // A live command has no thread id or position to pass on, hence none and 0; the
        // saved-history path supplies both.
        entries = actions::commands::execution::command_execution_entries(std::nullopt, id_prefix, timestamp, 0, item,
                                                                          completed);
    } else if (type == "sleep") {
        push(events::sleep_entry(id_prefix, timestamp, item, completed));
    } else if (type == "contextCompaction") {
        push(events::context_compaction_entry(timestamp, item, completed));
    } else if (type == "hookPrompt") {
        push(events::hook_prompt_entry(id_prefix, timestamp, item));
    } else if (type == "threadRolledBack") {
        push(events::thread_rolled_back_entry(timestamp, item));
    } else if (type == "interAgentCommunication") {
        push(collaboration::inter_agent_communication_entry(timestamp, item));
    } else if (type == "collabAgentToolCall") {
        entries = collaboration::collab_agent_tool_call_entries(id_prefix, timestamp, item);
    } else if (type != "subAgentActivity") {
        // Reached by types that no branch above names, except "subAgentActivity", which gives no
        // entry and is deliberately not counted as unknown.
        rows::parser_diagnostics::unknown_live_item_type(type);
    }
    return entries;
}

} // namespace

std::vector<ChatTimelineEntry> timeline_entries_from_app_server_live_item(std::string_view id_prefix,
                                                                          std::int64_t timestamp,
                                                                          const nlohmann::json& item, bool completed) {
    auto entries = live_entries_unmarked(id_prefix, timestamp, item, completed);
    // The mark pass runs once over the whole list, after all entries of the item exist.
    rows::tool_marks::mark_codex_timeline_entries(entries);
    return entries;
}

// Titles and fields are chosen so that the row reads as work in progress. It does not apply the
// suppression or plan rules for dynamic tools; live_entries_unmarked does that before calling.
std::optional<ChatTimelineEntry> running_live_item_entry(std::string_view id_prefix, std::int64_t timestamp,
                                                         const nlohmann::json& item, std::string_view type) {
    if (type == "plan") {
        auto entry = live_running_row(settled::item_entry_id(id_prefix, timestamp, item), timestamp,
                                      ChatTimelineActivityKind::Reasoning, "Updating plan", std::nullopt,
                                      fields::string_field(item, "text"), std::nullopt);
        live_mark_plan(entry);
        return entry;
    }
    if (type == "reasoning") {
        auto body = fields::text_array_field(item, "summary");
        // The content stands in only when the summary has no visible text: a summary of ["", " "]
        // joins to blank and falls through to it. With neither, the row has a title and no body.
        if (!body) body = fields::text_array_field(item, "content");
        return live_running_row(settled::item_entry_id(id_prefix, timestamp, item), timestamp,
                                ChatTimelineActivityKind::Reasoning, "Reasoning", std::nullopt, std::move(body),
                                std::nullopt);
    }
    if (type == "webSearch") {
        // A search that has not named a query, subject or address yet gives neither detail nor
        // tool, and the row shows just its title.
        auto [query, tool] = settled::described_web_search(item);
        auto entry = live_running_row(settled::item_entry_id(id_prefix, timestamp, item), timestamp,
                                      ChatTimelineActivityKind::ToolCall, "Web search", std::move(query),
                                      std::nullopt, fields::string_field(item, "id"));
        // Replaces the whole tool, so an empty description leaves the row without one.
        entry.activity->tool = std::move(tool);
        return entry;
    }
    if (type == "fileChange") {
        return live_running_row(settled::item_entry_id(id_prefix, timestamp, item), timestamp,
                                ChatTimelineActivityKind::ToolOutput, "Editing files", std::nullopt, std::nullopt,
                                std::nullopt);
    }
    if (type == "mcpToolCall" || type == "dynamicToolCall") {
        // The title stays empty and the action title goes into the detail, as in the settled form
        // of the same call; the arguments are the body while there is no result to show.
        auto entry = live_running_row(settled::item_entry_id(id_prefix, timestamp, item), timestamp,
                                      ChatTimelineActivityKind::ToolCall, std::string(),
                                      tool_lifecycle::tool_item_action_title(item),
                                      tool_lifecycle::tool_item_arguments(item), fields::string_field(item, "id"));
        // The tool is attached even when the protocol name is missing or blank; only its name is
        // then left unset.
        ChatTimelineTool tool;
        if (auto name = tool_lifecycle::tool_item_protocol_name(item)) {
            const std::string_view trimmed = utils::text::trim(*name);
            if (!trimmed.empty()) tool.tool_name = std::string(trimmed);
        }
        entry.activity->tool = std::move(tool);
        return entry;
    }
    if (type == "imageGeneration") {
        return live_running_row(settled::item_entry_id(id_prefix, timestamp, item), timestamp,
                                ChatTimelineActivityKind::ToolCall, "Generating image", std::nullopt,
                                fields::string_field(item, "revisedPrompt"), std::nullopt);
    }
    return std::nullopt;
}

// The item's own "status" wins over `completed`, which only supplies the default. With readable
// changes, a status of "failed" gives "File changes failed" even when `completed` is false, and a
// completed item without a status counts as "completed".
ChatTimelineEntry file_change_live_entry(std::string_view id_prefix, std::int64_t timestamp,
                                         const nlohmann::json& item, bool completed) {
    std::string id = settled::item_entry_id(id_prefix, timestamp, item);
    const std::string status =
        fields::string_field(item, "status").value_or(completed ? "completed" : "inProgress");
    std::optional<chat::contracts::ChatActivityPatch> patch;
    if (const nlohmann::json* changes = app_server::json_members::member(item, "changes")) {
        // The patch gets the entry's id and status, so both must be settled before this call, and
        // `id` may be moved only after it.
        patch = rows::patches::build_patch_from_event_changes(*changes, id, status);
    }
    if (!patch) {
        return live_running_row(std::move(id), timestamp, ChatTimelineActivityKind::ToolOutput, "Editing files",
                                std::nullopt, std::nullopt, std::nullopt);
    }
    // A status outside the three finished ones, such as "inProgress", keeps the running title
    // although a patch is shown.
    const char* title = status == "completed" ? "File changes"
                        : status == "declined" ? "File changes declined"
                        : status == "failed"   ? "File changes failed"
                                               : "Editing files";
    // The call id equals the entry id and needs its own copy, because `id` is moved away in the
    // same call.
    std::string call_id = id;
    return builders::build_activity_entry_with_patch(std::move(id), timestamp, ChatTimelineActivityKind::ToolOutput,
                                                     title, std::nullopt, std::nullopt, std::move(patch),
                                                     std::move(call_id));
}

// Both the live path and the saved-history path ask this, so a call hidden while live is also
// hidden when read back. Tools other than "exec" and "wait", and items without a tool name, are
// kept.
bool should_suppress_dynamic_tool_lifecycle(const nlohmann::json& item, bool completed) {
    const auto tool = fields::string_field(item, "tool");
    if (!tool) return false;
    if (*tool == "exec") {
        // A plan inside an "exec" gets its own row, so this test must come before the search for a
        // nested tool.
        if (actions::commands::dynamic::dynamic_tool_plan_details(item)) return false;
        // The arguments may be the script text itself or an object that holds it under "input".
        // When neither form is present there is nothing to inspect, and the call stays visible.
        const std::string* arguments = app_server::json_members::string_member(item, "arguments");
        if (arguments == nullptr) {
            const nlohmann::json* value = app_server::json_members::member(item, "arguments");
            if (value != nullptr) arguments = app_server::json_members::string_member(*value, "input");
        }
        if (arguments == nullptr) return false;
        return rows::custom_tool_call::normalization::first_nested_tool_name(*arguments).has_value();
    }
    // A running "wait" is dropped without looking at its content; only a finished one is judged by
    // its output.
    if (*tool == "wait") return !completed || live_suppress_completed_wait(item);
    return false;
}

// The order of the checks matters: each hidden case must be answered before the general path,
// where an empty list becomes NotProjected and the page would show a notice for something left out
// on purpose.
HistoryItemProjection project_app_server_history_item(const std::optional<std::string>& thread_id,
                                                      std::string_view turn_id, std::int64_t timestamp,
                                                      std::uint64_t ordinal, const nlohmann::json& item) {
    using Outcome = HistoryItemProjection::Outcome;
    // Ties the outcome to the list, so Entries is not reported with an empty one.
    auto from_entries = [](std::vector<ChatTimelineEntry> entries) {
        if (entries.empty()) return HistoryItemProjection{Outcome::NotProjected, {}};
        return HistoryItemProjection{Outcome::Entries, std::move(entries)};
    };
    const std::string* type_ptr = live_item_type(item);
    if (type_ptr == nullptr) return {Outcome::NotProjected, {}};
    const std::string& type = *type_ptr;

    if (type == "commandExecution") {
        // Commands leave the shared path because it has no room for the thread id and ordinal.
        // They therefore need the mark pass here, which the other types get from the live
        // function.
        auto entries =
            actions::commands::execution::command_execution_entries(thread_id, turn_id, timestamp, ordinal, item, true);
        rows::tool_marks::mark_codex_timeline_entries(entries);
        return from_entries(std::move(entries));
    }
    // The live function would also suppress this item, but as a plain empty list; asking here is
    // what turns it into Hidden.
    if (type == "dynamicToolCall" && should_suppress_dynamic_tool_lifecycle(item, true)) {
        return {Outcome::Hidden, {}};
    }
    if (type == "subAgentActivity") return {Outcome::Hidden, {}};
    if (type == "collabAgentToolCall") {
        const auto tool = fields::string_field(item, "tool");
        const bool known = tool && child_threads::subagent_tools::live_subagent_action(*tool).has_value();
        // A call to a known subagent tool is hidden unless it failed. A missing status differs
        // from "failed" too, so it is hidden as well, while an unknown tool or a failed call goes
        // on to be projected.
        if (known && fields::string_field(item, "status") != std::optional<std::string>("failed")) {
            return {Outcome::Hidden, {}};
        }
        return from_entries(timeline_entries_from_app_server_live_item(turn_id, timestamp, item, true));
    }
    // A type that gets a branch in live_entries_unmarked appears in saved history only once it is
    // also listed here or handled above. Other types stop at this check, so reading history does
    // not count them as unknown live types.
    static constexpr std::array<std::string_view, 18> kHistoryProjectedTypes{
        "dynamicToolCall", "plan",         "sleep",           "reasoning",        "webSearch",
        "imageView",       "hookPrompt",   "fileChange",      "userMessage",      "mcpToolCall",
        "agentMessage",    "imageGeneration", "threadRolledBack", "exitedReviewMode", "enteredReviewMode",
        "contextCompaction", "functionCallOutput", "interAgentCommunication"};
    if (std::ranges::find(kHistoryProjectedTypes, type) == kHistoryProjectedTypes.end()) {
        return {Outcome::NotProjected, {}};
    }
    return from_entries(timeline_entries_from_app_server_live_item(turn_id, timestamp, item, true));
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::live
