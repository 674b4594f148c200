/*
 * Writes the outcome of a finished tool call into its timeline activity, in place. complete first
 * passes a failure's text through results::error_text, then takes one route: an event note, an
 * agent message, a patch, a file read, plain output text, or a request and result pair. Before
 * completion, output_text may hold the call's request, which keep_request_and_result moves aside
 * before storing the result. A second pass over the same activity would therefore work on fields
 * the first has already rewritten.
 */
#include "agents/claude/projection/tools/completion.hpp"

#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/projection/tools/edits.hpp"
#include "agents/claude/projection/tools/results.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tovalo::agents::claude::projection::tools::completion {

namespace {

using chat::contracts::ChatInterAgentDelivery;
using chat::contracts::ChatTimelineActivity;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineTool;
using chat::contracts::ChatToolCategory;
using chat::contracts::ChatToolExchange;
using chat::contracts::ChatToolLineRange;
using chat::contracts::ChatToolOutputStatus;
using chat::contracts::ChatToolResultNotSaved;

// The search stops at the first line that is not blank after trimming, so "\n  \n Kept \nmore"
// gives "Kept"; a text of blank lines gives none.
std::optional<std::string> completion_first_line(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (true) {
        const auto end = rest.find('\n');
        const std::string_view line = utils::text::trim(rest.substr(0, end));
        if (!line.empty()) return std::string(line);
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

ChatToolOutputStatus completion_failure(const std::optional<std::string>& text) {
    return declined(text) ? ChatToolOutputStatus::Declined : ChatToolOutputStatus::Error;
}

const std::string* completion_tool_name(const ChatTimelineActivity& activity) {
    if (!activity.tool) return nullptr;
    return std::get_if<std::string>(&activity.tool->tool_name);
}

void completion_message(ChatTimelineActivity& activity, const std::optional<std::string>& working, bool is_error,
                        const nlohmann::json& result) {
    if (is_error && activity.tool) activity.tool->output_status = completion_failure(working);
    auto& message = *activity.agent_message;
    if (is_error) {
        message.delivery = ChatInterAgentDelivery{ChatInterAgentDelivery::NotSent{working}};
        return;
    }
    // A call without an error can still carry "success": false in its record. The record's own
    // message is then preferred as the reason, with the result text as the fallback.
    const nlohmann::json* success = fields::member(result, "success");
    if (success != nullptr && success->is_boolean() && !success->get<bool>()) {
        const std::string* reason = fields::text(result, "message");
        message.delivery = ChatInterAgentDelivery{
            ChatInterAgentDelivery::NotSent{reason != nullptr ? std::optional<std::string>(*reason) : working}};
        return;
    }
    // With no result text there is no evidence either way, so the delivery stays as it was.
    if (working) message.delivery = ChatInterAgentDelivery{ChatInterAgentDelivery::Sent{}};
}

} // namespace

bool declined(const std::optional<std::string>& text) {
    if (!text) return false;
    // Only the start is compared, so a text that quotes the phrase further on counts as an error,
    // not a refusal.
    const std::string_view start = utils::text::trim_start(*text);
    return start.starts_with("The user declined") ||
           start.starts_with("The user doesn't want to proceed with this tool use");
}

void keep_request_and_result(ChatTimelineActivity& activity, const std::optional<std::string>& result_text) {
    // Taking the text out also clears output_text, so the request is not shown as output. A second
    // call would find nothing here and replace the stored arguments with none.
    std::optional<std::string> request = std::exchange(activity.output_text, std::nullopt);
    if (request && utils::text::is_blank(*request)) request.reset();
    if (!activity.tool) activity.tool = ChatTimelineTool{};
    ChatToolExchange exchange;
    exchange.arguments = std::move(request);
    if (result_text) {
        exchange.result = *result_text;
    } else {
        exchange.result = ChatToolResultNotSaved{};
    }
    activity.tool->exchange = std::move(exchange);
}

void complete_read(ChatTimelineActivity& activity, const std::string& text, bool has_image,
                   const nlohmann::json& result) {
    const std::optional<std::string> path = activity.tool ? activity.tool->file_path : std::nullopt;
    // An image has no lines to number: output_text becomes present but empty, and the return skips
    // the line range.
    if (has_image && path) {
        activity.output_text = std::string();
        activity.tool->source_path = path;
        return;
    }
    auto file = results::read_file_text(text);
    if (!path || !file) {
        activity.output_text = text;
        return;
    }
    activity.output_text = std::move(file->first);
    ChatTimelineTool& tool = *activity.tool;
    tool.source_path = path;
    if (const auto lines = results::read_lines(result)) {
        tool.line_range = ChatToolLineRange{lines->start, lines->count};
        // A read of 40 lines out of 200 gets the label; 200 out of 200 does not.
        tool.show_line_label = lines->count < lines->total;
        return;
    }
    // Without line data in the record the range comes from the text: "a\nb" has one line feed, so
    // two lines, starting at the number read_file_text gave.
    const auto newlines = std::ranges::count(*activity.output_text, '\n');
    // The cap comes before the cast to 32 bits, which would otherwise wrap a huge count to a small
    // one.
    const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(newlines) + 1,
                                               std::numeric_limits<std::uint32_t>::max());
    tool.line_range = ChatToolLineRange{file->second, static_cast<std::uint32_t>(count)};
}

void complete(ChatTimelineActivity& activity, const std::optional<std::string>& result_text, bool has_image,
              bool is_error, const nlohmann::json& result) {
    std::optional<std::string> working = result_text;
    // This must precede completion_failure, because declined looks at the start of the converted
    // text.
    if (is_error && working) working = results::error_text(*working);

    if (activity.activity_kind == ChatTimelineActivityKind::Event) {
        // A plan-mode note stays a note; only a failure changes what it says.
        if (is_error) activity.summary_text = completion_first_line(working);
        return;
    }
    activity.activity_kind = ChatTimelineActivityKind::ToolOutput;

    if (activity.agent_message) {
        completion_message(activity, working, is_error, result);
        return;
    }
    if (const std::string* name = completion_tool_name(activity)) {
        const std::string tool_name = *name;
        ChatTimelineTool& tool = *activity.tool;
        if (!is_error) {
            // A patched call returns before the run time is read, so its duration_ms is left
            // alone.
            if (activity.patch) {
                edits::complete_patch(*activity.patch, result);
                return;
            }
            // A negative run time has no place in the record's unsigned duration.
            const auto run_time = results::run_time_ms(result);
            tool.duration_ms = run_time && *run_time >= 0 ? std::optional<std::uint64_t>(*run_time) : std::nullopt;
            if (tool_name == "Read") {
                complete_read(activity, working.value_or(""), has_image, result);
            } else if (tool_name == "TodoWrite") {
                activity.output_text = working;
            } else {
                keep_request_and_result(activity, working);
            }
            return;
        }
        tool.output_status = completion_failure(working);
        // The provisional diff and the Edit category go together, so a failed edit is not
        // presented as a change to the file.
        activity.patch.reset();
        if (tool.category == ChatToolCategory::Edit) tool.category.reset();
        // For these tools the error text overwrites output_text; for the others the request in it
        // is first saved as the exchange's arguments.
        if (tool_name == "Read" || tool_name == "Edit" || tool_name == "Write" || tool_name == "MultiEdit" ||
            tool_name == "NotebookEdit") {
            activity.output_text = working;
        } else {
            keep_request_and_result(activity, working);
        }
        return;
    }
    if (!activity.patch) activity.output_text = working;
}

} // namespace tovalo::agents::claude::projection::tools::completion
