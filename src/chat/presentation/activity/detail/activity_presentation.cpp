/*
 * Turns one timeline entry into the activity row shown for it. The entry point works out a summary
 * and a command and offers the entry to the message and command builders; what they don't take
 * goes to tool_row. There tool_row_parts collects the possible sources of wording, the row is
 * filled from the strongest one, and later steps override earlier ones, so the order of
 * assignments in tool_row carries meaning. Results of the program's own tools are prepared as a
 * separate presentation and merged in near the end. Facts about the tool, such as category,
 * duration and files, are applied to both sorts of row last.
 */
#include "chat/presentation/activity/detail/activity_presentation.hpp"

#include "chat/presentation/activity/detail/agent_rows.hpp"
#include "chat/presentation/activity/detail/command_rows.hpp"
#include "chat/presentation/activity/detail/detail_view.hpp"
#include "chat/presentation/activity/detail/file_rows.hpp"
#include "chat/presentation/activity/detail/generic_tools/generic_tools.hpp"
#include "chat/presentation/activity/detail/generic_tools/words.hpp"
#include "chat/presentation/activity/detail/row_kinds.hpp"
#include "chat/presentation/content/app_tools/known_tools/browser.hpp"
#include "chat/presentation/content/app_tools/known_tools/call_presentations.hpp"
#include "chat/presentation/content/app_tools/known_tools/explainer_videos.hpp"
#include "chat/presentation/content/app_tools/known_tools/goals.hpp"
#include "chat/presentation/content/app_tools/known_tools/protocol.hpp"
#include "chat/presentation/content/app_tools/known_tools/text.hpp"
#include "chat/presentation/content/files/file_refs/activity_references.hpp"
#include "chat/presentation/messages/preview.hpp"
#include "chat/presentation/messages/session_message_rows.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "chat/presentation/timeline/tools/detail.hpp"
#include "chat/session_messages/tool/sent_session_message.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <variant>

namespace tovalo::chat::presentation::activity::detail {

namespace {

using namespace models::blocks;
using contracts::ChatTimelineActivityKind;
using contracts::ChatToolCategory;
using contracts::ChatToolOutputStatus;
using content::app_tools::AppTool;
using content::app_tools::known_tools::AppToolCallPresentation;
using content::app_tools::known_tools::AppToolOutputPresentation;
using content::files::path_resolver::DisplayPathRoots;
namespace known_tools = content::app_tools::known_tools;

// Stands in for the output when the exchange records that no result was saved, so the row does not
// look like a tool that returned nothing.
constexpr std::string_view kResultNotSaved = "Claude did not save the result of this tool.";
constexpr std::string_view kDeclinedWithoutText = "The tool request was declined.";
constexpr std::string_view kFailedWithoutText = "Tool failed without error details.";

// The switch has no default, which lets a compiler warn when an operation is added. Interrupt
// leaves the switch and shares the final return.
std::string_view subagent_failure_title(contracts::ChatSubagentOperation operation) {
    using Op = contracts::ChatSubagentOperation;
    switch (operation) {
    case Op::Start: return "Could not start subagent";
    case Op::SendInstructions: return "Could not send instructions to subagent";
    case Op::Resume: return "Could not resume subagent";
    case Op::CheckStatus: return "Could not check subagent status";
    case Op::Close: return "Could not close subagent";
    case Op::Interrupt: break;
    }
    return "Could not interrupt subagent";
}

// Title, body, subtitle and display mode all ask this one question, so they can't disagree. A true
// answer also guarantees that entry.tool is set, which set_generic_text relies on when it
// dereferences it.
bool is_web_search_row(const ActivityEntryValues& entry) {
    return row_kinds::is_tool_entry(entry.activity_kind) && entry.tool &&
           entry.tool->category == ChatToolCategory::WebSearch;
}

// Applies to calls only; the output entry of the same tool keeps its subtitle.
bool is_label_only_call(const ActivityEntryValues& entry) {
    return entry.activity_kind == ChatTimelineActivityKind::ToolCall && entry.tool &&
           (entry.tool->category == ChatToolCategory::Category1 || entry.tool->category == ChatToolCategory::Category2);
}

// The tool's name, for tool entries only.
std::optional<std::string> entry_tool_name(const ActivityEntryValues& entry) {
    if (!row_kinds::is_tool_entry(entry.activity_kind) || !entry.tool) return std::nullopt;
    // The name is one alternative of a variant. With any other alternative the entry counts as
    // unnamed and gets neither a known-tool nor a generic presentation.
    if (const auto* name = std::get_if<std::string>(&entry.tool->tool_name)) return *name;
    return std::nullopt;
}

// ---- Results of the program's own tools ----

struct AppOutputText {
    // Unset when there is no recorded exchange; later code then passes a null arguments pointer.
    std::optional<nlohmann::json> arguments;
    std::optional<std::string> output;
};

AppOutputText app_output_text(const contracts::ChatTimelineTool& tool, const std::optional<std::string>& text) {
    // Without a recorded exchange the entry's own text is the best output there is, and it is
    // passed on unchanged, with no fallback wording for failures.
    if (!tool.exchange) return {std::nullopt, text};
    const auto& exchange = *tool.exchange;
    AppOutputText out{known_tools::protocol::parse_arguments(exchange.arguments), std::nullopt};
    if (const auto* result = std::get_if<std::string>(&exchange.result)) {
        out.output = *result;
    } else if (std::holds_alternative<contracts::ChatToolResultNotSaved>(exchange.result)) {
        out.output = std::string(kResultNotSaved);
    }
    const bool completed = tool.output_status == ChatToolOutputStatus::Success;
    // For an unsuccessful tool the error outranks the result: with the result "partial" and the
    // error "timeout", the output is "timeout". After a success an error is ignored.
    if (!completed && exchange.error) out.output = exchange.error;
    // Has to come before the fallback below. A failed tool with an empty error string is first
    // reduced to no output and then receives the fixed sentence, instead of showing a blank.
    out.output = models::text::non_empty_opt(out.output);
    if (!completed && !out.output) {
        // Every unsuccessful status other than Declined takes the failure wording.
        out.output = std::string(tool.output_status == ChatToolOutputStatus::Declined ? kDeclinedWithoutText
                                                                                       : kFailedWithoutText);
    }
    return out;
}

AppToolOutputPresentation session_message_output(const AppToolCallPresentation& call, const nlohmann::json* arguments,
                                                 const std::optional<std::string>& output,
                                                 const std::optional<std::string>& tool_call_id) {
    using session_messages::tool::SentSessionMessage;
    // No output and unreadable output both end up empty here and are handled together below.
    std::optional<SentSessionMessage> sent =
        output ? session_messages::tool::sent_session_message(*output) : std::nullopt;
    if (!sent) {
        // An unreadable result still shows that the message did not go out.
        sent = SentSessionMessage{std::nullopt,
                                  SentSessionMessage::Failed{output.value_or(std::string(kFailedWithoutText))}};
    }
    auto message = messages::sent_session_message(*sent, tool_call_id);
    // The preview comes from the message argument of the call, because the output describes the
    // delivery and not what was written.
    message.preview =
        messages::message_preview(std::nullopt, known_tools::text::argument_string(arguments, "message"));
    AppToolOutputPresentation out;
    // Title and signal are read before the message is moved into out two lines below.
    out.title = message.title();
    out.status = message.signal();
    out.session_message = std::move(message);
    // Tells merge_app_output to drop the detail view, as the message itself is shown in its place.
    out.text_output = false;
    out.tool = call.tool;
    return out;
}

// Requires entry.tool. tool_row_parts calls this only after entry_tool_name has returned a name,
// which implies that the tool is there.
AppToolOutputPresentation app_output_presentation(AppTool app_tool, const ActivityEntryValues& entry) {
    const auto& tool = *entry.tool;
    // The two flags are not opposites. A declined tool is neither failed nor completed, which is
    // why the video outcome below has a third case.
    const bool failed = tool.output_status == ChatToolOutputStatus::Error;
    const bool completed = tool.output_status == ChatToolOutputStatus::Success;
    const auto [parsed, output] = app_output_text(tool, entry.text);
    // Points into parsed, so it is valid only within this function.
    const nlohmann::json* arguments = parsed ? &*parsed : nullptr;
    auto call = known_tools::call_presentations::call_presentation(app_tool, arguments, std::nullopt);

    switch (app_tool) {
    case AppTool::CreateGoal:
    case AppTool::GetGoal: return known_tools::goals::goal_output_presentation(std::move(call), output, failed);
    case AppTool::CreateExplainerVideo: {
        using known_tools::explainer_videos::VideoOutcome;
        const auto outcome = completed ? VideoOutcome::Completed : failed ? VideoOutcome::Failed : VideoOutcome::Other;
        return known_tools::explainer_videos::explainer_video_output(std::move(call), output, outcome);
    }
    case AppTool::SendSessionMessage: return session_message_output(call, arguments, output, entry.tool_call_id);
    default: break;
    }

    AppToolOutputPresentation out;
    out.title = std::move(call.title);
    out.subtitle = std::move(call.subtitle);
    // A failed tool shows the reason, or no body when none can be found; the body prepared for the
    // call is not used then.
    out.body = failed ? (output ? known_tools::text::failure_reason(*output) : std::nullopt) : std::move(call.body);
    if (app_tool == AppTool::SendMobileNotification && !failed && output) {
        const auto line = known_tools::text::first_non_empty_line(*output);
        // Other output, even from a tool that did not fail, leaves the status unset, so "Sent"
        // appears only on a recognised acknowledgement.
        if (known_tools::text::is_notification_acknowledgement(line ? std::optional<std::string>(*line) : std::nullopt)) {
            out.status = "Sent";
        }
    }
    out.text_output = true;
    out.tool = call.tool;
    if (app_tool == AppTool::UseUserBrowser && completed) {
        // A capture on the entry is enough; without one, the arguments decide whether the call was
        // an extraction.
        if (entry.browser_capture || known_tools::browser::is_browser_extract(arguments)) out.status = "Extracted page";
        if (entry.browser_capture) {
            if (auto context = known_tools::browser::browser_page_context(*entry.browser_capture)) {
                // Replaces the subtitle of the call only if the capture yields a context;
                // otherwise the earlier subtitle stays.
                out.subtitle = std::move(context);
            }
        }
        const std::optional<std::string_view> output_view =
            output ? std::optional<std::string_view>(*output) : std::nullopt;
        if (const auto screenshot = known_tools::browser::browser_screenshot_path(output_view)) {
            // Copied into an owned string because output is local to this function.
            out.screenshot_path = std::string(*screenshot);
        }
    }
    return out;
}

// Expects a row whose detail, status and file references are already set, since it clears or
// replaces them. It moves fields out of output, which should not be read afterwards.
void merge_app_output(ChatPresentationActivity& row, AppToolOutputPresentation& output) {
    // Must precede the screenshot step, which may put a new detail view in place.
    if (!output.text_output) row.detail.reset();
    if (output.session_message) {
        if (output.session_message->delivery == messages::ChatPresentationMessageDelivery::NotSent) {
            // The delivery decides, not the tool's status: a call that returned normally but did
            // not get the message out is still shown as failed.
            row.status = ChatPresentationActivityStatus::Failed;
        }
        // Removes the references tool_row found in the summary and text, since this row is
        // presented as a message.
        row.file_references.clear();
        row.message = std::move(output.session_message);
    }
    row.explainer_video = std::move(output.explainer_video);
    if (output.video_file) {
        // The video becomes the only reference, and the signal is then recomputed from the new
        // list.
        row.file_references = {std::move(*output.video_file)};
        row.update_display_signal_from_file_references();
    }
    if (output.screenshot_path) {
        // The screenshot takes over the detail view under the row's title, and references gathered
        // from the text would only repeat or distract from it.
        row.file_references.clear();
        ChatPresentationDetailView detail;
        detail.title = row.title;
        detail.source_path = std::move(output.screenshot_path);
        row.detail = std::move(detail);
    }
    // Comes last so that an explicit status such as "Extracted page" wins over a signal derived
    // from file references.
    if (output.status) row.display.signal = std::move(output.status);
}

// ---- The row's kind, status and display mode from the entry alone ----

void set_kind_status_mode(ChatPresentationActivity& row, const ActivityEntryValues& entry) {
    // A live plan outranks the activity kind. It returns before the status is set, so the row
    // keeps its initial status unless tool_row changes it afterwards.
    if (entry.live_plan) {
        row.kind = ChatPresentationActivityKind::LivePlan;
        row.display.mode = ChatPresentationActivityDisplayMode::Routine;
        return;
    }
    // Derived from the kind of entry alone; tool_row later replaces it when the tool reports an
    // error or was declined.
    row.status = row_kinds::tool_status(entry.activity_kind);
    if (entry.activity_kind == ChatTimelineActivityKind::Reasoning) {
        row.kind = ChatPresentationActivityKind::Reasoning;
        row.display.mode = ChatPresentationActivityDisplayMode::Collapsed;
    } else if (row_kinds::is_event(entry.activity_kind)) {
        row.kind = ChatPresentationActivityKind::Event;
        row.display.mode = ChatPresentationActivityDisplayMode::Default;
    } else {
        row.kind = ChatPresentationActivityKind::Tool;
        row.display.mode = ChatPresentationActivityDisplayMode::Routine;
    }
}

std::optional<detail_view::DetailSourceKind> detail_source_kind(std::optional<ChatTimelineActivityKind> kind) {
    if (!kind) return std::nullopt;
    return detail_view::source_kind_label(*kind);
}

std::size_t completed_steps(const contracts::ChatLivePlan& plan) {
    return static_cast<std::size_t>(std::ranges::count_if(plan.steps, [](const contracts::ChatLivePlanStep& step) {
        return step.status == contracts::ChatLivePlanStepStatus::Completed;
    }));
}

// Rows of commands and messages are finished by their own builders.
std::optional<ChatPresentationActivity> special_row(const ActivityEntryValues& entry,
                                                    const std::optional<std::string>& summary,
                                                    const std::optional<std::string>& command, bool explicit_command,
                                                    const DisplayPathRoots& roots) {
    // A message outranks a command, so an entry that carries both is shown as a message.
    if (entry.agent_message) {
        return agent_rows::message_activity_presentation(
            *entry.agent_message, summary, entry.text, entry.activity_kind, entry.tool_call_id,
            entry.tool ? entry.tool->output_status : ChatToolOutputStatus::Success);
    }
    // If the command builder returns nothing, the caller falls back to tool_row.
    return command_rows::command_activity_presentation({.summary = summary,
                                                        .text = entry.text,
                                                        .activity_kind = entry.activity_kind,
                                                        .tool_call_id = entry.tool_call_id,
                                                        .command = command,
                                                        .explicit_command_given = explicit_command,
                                                        .explicit_command = entry.explicit_command,
                                                        .command_output = entry.command_output,
                                                        .roots = roots,
                                                        .tool = entry.tool});
}

struct ToolRowParts {
    // Set for a recognised tool; together with app_output it suppresses the generic presentation.
    std::optional<AppToolCallPresentation> app_call;
    std::optional<AppToolOutputPresentation> app_output;
    // Refers to the string literals of subagent_failure_title, so the view can't dangle.
    std::optional<std::string_view> subagent_title;
    // Filled only when neither app field is, which lets later code take its presence as proof that
    // the tool is not one of the program's own.
    std::optional<generic_tools::GenericToolPresentation> generic;
};

ToolRowParts tool_row_parts(const ActivityEntryValues& entry, const std::optional<std::string>& summary,
                            const DisplayPathRoots& roots) {
    ToolRowParts parts;
    const auto tool_name = entry_tool_name(entry);
    parts.app_call = known_tools::call_presentations::app_tool_call_presentation(
        tool_name, entry.activity_kind != ChatTimelineActivityKind::ToolCall, entry.text);
    // Needs both an output entry and a known name, so a call entry never gets an output
    // presentation.
    if (entry.activity_kind == ChatTimelineActivityKind::ToolOutput && tool_name) {
        if (const auto app_tool = known_tools::protocol::app_tool_from_name(*tool_name)) {
            parts.app_output = app_output_presentation(*app_tool, entry);
        }
    }
    // Independent of the other parts: a failed subagent operation can come with a generic
    // presentation, and its title then wins.
    if (entry.tool && entry.tool->failed_subagent_operation) {
        parts.subagent_title = subagent_failure_title(*entry.tool->failed_subagent_operation);
    }
    if (!parts.app_output && !parts.app_call && tool_name) {
        parts.generic =
            generic_tools::generic_tool_presentation(*tool_name, entry.activity_kind, summary, entry.tool, roots);
    }
    return parts;
}

std::optional<ChatPresentationDetailView> row_detail(const ActivityEntryValues& entry,
                                                     const std::optional<std::string>& summary,
                                                     const ToolRowParts& parts) {
    const auto& call = parts.app_call;
    // A tool whose call declares no detail view gets none for its output either.
    if (call && !call->has_detail_view) return std::nullopt;
    // The entry's name is the weakest choice. The output's title comes first, then the call's,
    // then the subagent failure.
    std::string_view title = entry.name;
    if (parts.app_output) {
        title = parts.app_output->title;
    } else if (call) {
        title = call->title;
    } else if (parts.subagent_title) {
        title = *parts.subagent_title;
    }
    const auto& detail_summary = call && call->subtitle ? call->subtitle : summary;
    // For a recognised call the arguments are shown instead of the raw entry text.
    const auto& detail_text = call ? call->arguments : entry.text;
    return detail_view::build_activity_detail_view_with_browser_markdown(
        title, detail_summary, detail_text, entry.plain_text, entry.live_plan, detail_source_kind(entry.activity_kind),
        entry.browser_capture, entry.tool);
}

void set_generic_text(ChatPresentationActivity& row, const ActivityEntryValues& entry,
                      const std::optional<std::string>& summary, const ToolRowParts& parts) {
    const bool web_search = is_web_search_row(entry);
    // The most specific title wins: a failed subagent operation, then a plan, a web search, the
    // generic wording, and at last a title derived from the entry's name.
    if (parts.subagent_title) {
        row.title = *parts.subagent_title;
    } else if (entry.live_plan) {
        row.title = "Update plan";
    } else if (web_search) {
        row.title = "Web search";
    } else if (parts.generic) {
        row.title = parts.generic->title;
    } else {
        row.title = generic_tools::activity_row_title(entry.name, entry.activity_kind, entry.tool);
    }

    // A generic presentation leaves the body unset, so its text is reached through the detail
    // view.
    if (!parts.generic) {
        if (web_search) {
            row.body = generic_tools::web_search_inline_preview(entry.text);
        } else if (entry.plain_text != false) {
            // Not reached when plain_text is false; the inline body then stays empty.
            row.body = models::text::non_empty_opt(entry.text);
        }
    }

    if (web_search) {
        // The tool's recorded subject is preferred over the summary. The dereference relies on
        // is_web_search_row having checked the tool.
        row.subtitle = entry.tool->subject_text ? entry.tool->subject_text : models::text::non_empty_opt(summary);
    } else if (is_label_only_call(entry)) {
        // Tested before the generic branch, so these calls lose even a summary the generic
        // presentation provides.
        row.subtitle.reset();
    } else if (parts.generic) {
        row.subtitle = parts.generic->summary;
    } else {
        row.subtitle = models::text::non_empty_opt(summary);
    }
}

ChatPresentationActivity tool_row(const ActivityEntryValues& entry, const std::optional<std::string>& summary,
                                  const std::optional<std::string>& command, const DisplayPathRoots& roots) {
    // Collected once up front, because the detail view and the row's wording must be drawn from
    // the same parts.
    ToolRowParts parts = tool_row_parts(entry, summary, roots);

    ChatPresentationActivity row;
    row.detail = row_detail(entry, summary, parts);
    // An output entry may have a call presentation as well; the output is then the one shown.
    if (parts.app_output) {
        row.title = parts.app_output->title;
        row.subtitle = parts.app_output->subtitle;
        row.body = parts.app_output->body;
    } else if (parts.app_call) {
        row.title = parts.app_call->title;
        row.subtitle = parts.app_call->subtitle;
        row.body = parts.app_call->body;
    } else {
        set_generic_text(row, entry, summary, parts);
    }
    // Gives the defaults by kind; the status and mode assignments further down refine them and
    // must stay after this call.
    set_kind_status_mode(row, entry);
    row.display.summary_style = ChatPresentationTextStyle::Plaintext;
    row.lifecycle = row_kinds::lifecycle(entry.activity_kind);
    if (parts.app_output) {
        row.app_tool = parts.app_output->tool;
    } else if (parts.app_call) {
        row.app_tool = parts.app_call->tool;
    }
    row.tool_call_id = entry.tool_call_id;
    row.live_plan = entry.live_plan;

    // row_detail does not know the generic title and used the entry's name, so the panel is
    // renamed to match the row.
    if (parts.generic && row.detail) row.detail->title = row.title;
    // Without a subtitle there is nothing to style, and plain text remains.
    if (parts.generic && row.subtitle) row.display.summary_style = parts.generic->summary_style;
    // The tool's own outcome overrides the status derived from the entry's kind.
    if (entry.tool && entry.tool->output_status == ChatToolOutputStatus::Error) {
        row.status = ChatPresentationActivityStatus::Failed;
    } else if (entry.tool && entry.tool->output_status == ChatToolOutputStatus::Declined) {
        row.status = ChatPresentationActivityStatus::Declined;
    }
    // Lifts the program's own tools out of the Routine mode that set_kind_status_mode gave them.
    if (row.app_tool) row.display.mode = ChatPresentationActivityDisplayMode::Default;
    if (is_web_search_row(entry)) {
        // Web searches also skip the file reference scan, so path-like words in a query are not
        // turned into files.
        row.display.mode = ChatPresentationActivityDisplayMode::Default;
    } else {
        row.file_references =
            content::files::file_refs::extract_activity_file_references(summary, entry.text, command, roots);
        row.update_display_signal_from_file_references();
    }
    // Has to follow the status and file reference steps, because the merge overrides both.
    if (parts.app_output) merge_app_output(row, *parts.app_output);
    // Progress belongs to the call that is still shown as such; the output entry has its own
    // presentation of the video.
    if (entry.activity_kind == ChatTimelineActivityKind::ToolCall && row.app_tool == AppTool::CreateExplainerVideo &&
        entry.tool && entry.tool->explainer_video) {
        known_tools::explainer_videos::show_explainer_video_progress(row, *entry.tool->explainer_video);
    }
    if (entry.live_plan) {
        // With two of five steps completed this reads "2 of 5". A plan without steps clears the
        // signal, so "0 of 0" is never shown.
        row.display.signal =
            entry.live_plan->steps.empty()
                ? std::nullopt
                : std::optional{fmt::format("{} of {}", completed_steps(*entry.live_plan), entry.live_plan->steps.size())};
    }
    return row;
}

} // namespace

ChatPresentationActivity canonical_activity_presentation_with_browser_markdown(const ActivityEntryValues& entry) {
    const DisplayPathRoots roots{entry.workspace_root, entry.home};
    const auto summary = generic_tools::words::row_summary(entry.fallback_summary, entry.tool);

    std::optional<std::string> command;
    bool explicit_command = false;
    // A blank explicit command counts as none, and the command is then looked for in the summary
    // and text.
    if (auto named = entry.explicit_command ? models::text::non_empty(*entry.explicit_command) : std::nullopt) {
        command = std::move(named);
        // Lets the command builder tell a command the entry named from one extracted out of its
        // text.
        explicit_command = true;
    } else {
        command = timeline::tools::detail::extract_shell_command_text(summary, entry.text);
    }

    auto special = special_row(entry, summary, command, explicit_command, roots);
    ChatPresentationActivity row = special ? std::move(*special) : tool_row(entry, summary, command, roots);

    // Assigned for both sorts of row, so a value set by a builder does not survive; without a tool
    // it is cleared.
    row.tool_category = entry.tool ? entry.tool->category : std::nullopt;
    if (entry.tool) {
        // An unknown duration stays unset and is not turned into zero, which would read as an
        // instant result.
        row.duration_ms = entry.tool->duration_ms
                              ? std::optional<std::int64_t>(static_cast<std::int64_t>(*entry.tool->duration_ms))
                              : std::nullopt;
        row.unsent_mark = entry.tool->unsent_mark;
        file_rows::apply_file_facts(row, *entry.tool, roots);
    }
    // Runs after every other step, so it sees the final texts, including those changed by the file
    // facts.
    file_rows::finish_row_text(row);
    return row;
}

} // namespace tovalo::chat::presentation::activity::detail
