/*
 * Turns one activity entry into presentation rows. The command output is checked first, because a
 * contract error's message takes the place of the activity's own text. The text then goes down a
 * fixed chain: agent messages become a generic row at once, then file change rows are tried, then
 * rows for files the text mentions, and the generic row is the last resort. The trimmed tool call
 * id, the command and the live plan are worked out once and shared by these branches. Source
 * orders set here are provisional, since build_blocks_for_entry writes the entry's own over them.
 */
#include "chat/presentation/models/builders/build_chat_presentation.hpp"

#include "chat/presentation/activity/detail/activity_presentation.hpp"
#include "chat/presentation/activity/detail/generic_tools/words.hpp"
#include "chat/presentation/activity/detail/row_kinds.hpp"
#include "chat/presentation/activity/filtering/tool_call_visibility.hpp"
#include "chat/presentation/content/command_output/output_rows.hpp"
#include "chat/presentation/content/files/file_refs/updated_file_ref.hpp"
#include "chat/presentation/content/files/inline_links/links.hpp"
#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "chat/presentation/timeline/patches/patch_blocks/patch_blocks.hpp"
#include "chat/presentation/timeline/patches/updated_file_blocks.hpp"
#include "chat/presentation/timeline/tools/exchange.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::chat::presentation::models::builders {

namespace {

using blocks::ChatPresentationActivityBlock;
using blocks::ChatPresentationBlock;
using blocks::CommandOutputContractError;
using content::files::path_resolver::WorkspacePathResolver;
using contracts::ChatTimelineActivity;
using contracts::ChatTimelineEntry;

constexpr std::string_view kEncryptedAgentMessage = "Content unavailable: encrypted.";

// The switch has no default; ThreadRolledBack breaks out to the last return, which also gives a
// title to a value outside the enumerators.
std::string_view marker_title(contracts::ChatTimelineActivityMarkerKind kind) {
    using Kind = contracts::ChatTimelineActivityMarkerKind;
    switch (kind) {
    case Kind::TaskStarted: return "Task started";
    case Kind::TaskCompleted: return "Task complete";
    case Kind::TaskFailed: return "Task failed";
    case Kind::TaskCancelled: return "Task cancelled";
    case Kind::TurnAborted: return "Turn interrupted";
    case Kind::ContextCompacting: return "Compacting context";
    case Kind::ContextCompacted: return "Context compacted";
    case Kind::ThreadRolledBack: break;
    }
    return "Thread rolled back";
}

// Trimmed, none when blank.
std::optional<std::string> activity_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Just failure and refusal are passed on to the exchange text; a success counts as Neither.
timeline::tools::exchange::ToolExchangeOutcome exchange_outcome(contracts::ChatToolOutputStatus status) {
    using Outcome = timeline::tools::exchange::ToolExchangeOutcome;
    switch (status) {
    case contracts::ChatToolOutputStatus::Error: return Outcome::Failed;
    case contracts::ChatToolOutputStatus::Declined: return Outcome::Declined;
    case contracts::ChatToolOutputStatus::Success: break;
    }
    return Outcome::Neither;
}

// The activity's text before any row is built (no contract error).
std::optional<std::string> activity_text(const ChatTimelineActivity& activity) {
    std::optional<std::string> text;
    // A tool exchange comes before the other sources: when there is one, neither the encrypted
    // notice nor output_text is looked at, even if the exchange gives no text.
    if (activity.tool && activity.tool->exchange) {
        text = timeline::tools::exchange::tool_exchange_text(*activity.tool->exchange,
                                                             exchange_outcome(activity.tool->output_status));
    } else if (activity.agent_message && activity.agent_message->encrypted) {
        // Returned at once, so the notice passes by the clean-up below.
        return std::string(kEncryptedAgentMessage);
    } else {
        text = activity.output_text;
    }
    // Agent messages and tools marked verbatim keep their text exactly, outer spaces and escapes
    // included, and just a blank one becomes none. Other text is trimmed and has up to three
    // layers of escaping undone, so a literal backslash and n turns into a line break there but
    // stays two characters here.
    if (!activity.agent_message && (!activity.tool || !activity.tool->verbatim_detail)) {
        return text ? text::canonicalize_presentation_text(*text) : std::nullopt;
    }
    if (text && utils::text::is_blank(*text)) return std::nullopt;
    return text;
}

// What the generic row needs. The entry and the project directory are references, so a request
// must not outlive the caller's objects; the optional values held by value are its own and most
// are moved into the row.
struct GenericActivityRequest {
    const ChatTimelineEntry& entry;
    std::optional<std::string> text;
    const std::optional<std::string>& project_directory;
    std::optional<std::string> shell_command;
    std::optional<std::string> tool_call_id;
    std::optional<contracts::ChatLivePlan> live_plan;
    std::optional<CommandOutputContractError> contract_error;
};

std::optional<ChatPresentationBlock> build_generic_activity_block(GenericActivityRequest request) {
    const auto& activity = request.entry.activity;
    // The visibility rule reads the activity alone.
    if (!activity::filtering::should_keep_activity_block(activity)) return std::nullopt;
    // Stands in for a missing activity so the reads below need no null check. It has to be
    // declared before the reference that may bind to it and live as long.
    const ChatTimelineActivity empty;
    const ChatTimelineActivity& a = activity ? *activity : empty;

    activity::detail::ActivityEntryValues values;
    // The first source that has something names the row: the marker, then a non-blank title, then
    // the tool's action label, then the plain word "Activity". A marker therefore hides any title
    // the activity carries.
    if (a.marker_kind) {
        values.name = marker_title(*a.marker_kind);
    } else if (!utils::text::is_blank(a.title)) {
        values.name = utils::text::trim(a.title);
    } else if (a.tool && a.tool->action) {
        values.name = activity::detail::generic_tools::words::action_label(*a.tool->action);
    } else {
        values.name = "Activity";
    }
    // With a contract error the summary is held back here and the command output further down, so
    // the row builder is not given output that failed its check.
    if (!request.contract_error) values.fallback_summary = activity_trimmed(a.summary_text);
    values.text = std::move(request.text);
    values.plain_text = a.plain_text;
    values.live_plan = std::move(request.live_plan);
    values.activity_kind = a.activity_kind;
    values.tool_call_id = std::move(request.tool_call_id);
    values.agent_message = a.agent_message;
    values.workspace_root = request.project_directory;
    values.explicit_command = std::move(request.shell_command);
    if (!request.contract_error) values.command_output = a.command_output;
    values.browser_capture = a.browser_capture;
    values.tool = a.tool;
    values.home = content::files::path_resolver::home_directory();

    auto row = activity::detail::canonical_activity_presentation_with_browser_markdown(values);
    // Overwrites whatever detail the row builder made, so the error message is what the detail
    // view shows, as plain text.
    if (request.contract_error) {
        blocks::ChatPresentationDetailView detail;
        detail.title = "Command output";
        detail.content = std::string(blocks::message(*request.contract_error));
        detail.format = blocks::ChatPresentationDetailFormat::Plaintext;
        row.detail = std::move(detail);
    }
    // is_renderable_presentation_block reads this: a CommandOutput row that has no output is
    // dropped unless the error is set.
    row.command_output_contract_error = request.contract_error;
    row.marker_kind = a.marker_kind;

    ChatPresentationActivityBlock block;
    block.activity = std::move(row);
    // A provisional order; build_blocks_for_entry replaces it with the entry's and fills in the
    // turn.
    block.source_order = contracts::TimelineSourceOrder::next_synthetic();
    block.id = request.entry.id;
    block.timestamp = request.entry.timestamp;
    return ChatPresentationBlock{std::move(block)};
}

} // namespace

std::vector<ChatPresentationBlock> build_activity_blocks(const ChatTimelineEntry& entry,
                                                         const std::optional<std::string>& project_directory,
                                                         const std::optional<WorkspacePathResolver>& resolver) {
    const ChatTimelineActivity empty;
    const ChatTimelineActivity& a = entry.activity ? *entry.activity : empty;
    std::optional<std::string> tool_call_id = activity_trimmed(a.tool_call_id);
    // The trimmed command is used both for the output check and for the row, so the two agree on
    // its spelling; a blank one counts as none.
    std::optional<std::string> shell_command = activity_trimmed(a.shell_command);

    std::optional<CommandOutputContractError> contract_error;
    if (a.command_output) {
        contract_error = content::command_output::output_rows::validate_command_output(*a.command_output, shell_command);
    }
    // On a contract error activity_text is not called at all; the error's message is the text that
    // the branches below work with.
    std::optional<std::string> text =
        contract_error ? std::optional<std::string>(std::string(blocks::message(*contract_error))) : activity_text(a);

    std::optional<contracts::ChatLivePlan> live_plan;
    if (a.tool && a.tool->live_plan) live_plan = a.tool->live_plan;

    std::vector<ChatPresentationBlock> out;
    // Moves the text, command, id, plan and the result list out of the enclosing function, so it
    // may run just once and nothing may read those values afterwards. That is why it is called
    // only in return statements. When the visibility rule rejects the activity, the list comes
    // back empty.
    auto generic = [&]() {
        if (auto block = build_generic_activity_block({entry, std::move(text), project_directory, std::move(shell_command),
                                                       std::move(tool_call_id), std::move(live_plan), contract_error})) {
            out.push_back(std::move(*block));
        }
        return std::move(out);
    };

    // Agent messages leave here, before the file searches, so a path named in a message does not
    // turn it into file rows. Their text is also the one text in this function that gets workspace
    // links.
    if (a.agent_message) {
        if (text) text = content::files::inline_links::rewrite_markdown_text_with_workspace_links(*text, resolver);
        return generic();
    }

    // The text and the id are not moved here: when no change blocks come back, the branches below
    // still need them.
    if (auto changes = timeline::patches::patch_blocks::build_file_change_blocks(
            {.entry = entry,
             .body = text,
             .tool_call_id = tool_call_id,
             .project_root = project_directory,
             .lifecycle = activity::detail::row_kinds::lifecycle(a.activity_kind)})) {
        return std::move(*changes);
    }

    // Text of ToolOutput activities is not searched for updated files, and without a project
    // directory no activity is; both go on to the generic row.
    if (project_directory && a.activity_kind != contracts::ChatTimelineActivityKind::ToolOutput) {
        const content::files::path_resolver::DisplayPathRoots roots{project_directory,
                                                                    content::files::path_resolver::home_directory()};
        const auto references = content::files::file_refs::extract_updated_file_refs_from_activity_details(text, roots);
        // Finding no references is not an end in itself: the activity then falls through to the
        // generic row instead of vanishing.
        if (!references.empty()) {
            return timeline::patches::build_updated_file_reference_blocks(
                references, {.entry = entry,
                             .details = text,
                             .live_plan = live_plan,
                             .activity_kind = a.activity_kind,
                             .tool_call_id = tool_call_id,
                             .roots = roots});
        }
    }
    return generic();
}

} // namespace tovalo::chat::presentation::models::builders
