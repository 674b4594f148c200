/*
 * Builds the row of a shell command along one of two paths. A tool call with a known command gets
 * its row put together here, while everything else is handed to the command output rows, which may
 * refuse it. Both paths end in the same step, which looks up the files the command reads and
 * writes the first one into the row's detail. That step fills a detail that is already there and
 * creates one only when it is missing, so the detail has to be set before it runs.
 */
#include "chat/presentation/activity/detail/command_rows.hpp"

#include "chat/presentation/content/command_output/output_rows.hpp"
#include "chat/presentation/content/files/file_refs/activity_references.hpp"
#include "chat/presentation/content/files/file_refs/command_reader.hpp"
#include "chat/presentation/syntax/shell/language_hint.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::chat::presentation::activity::detail::command_rows {

namespace {

using namespace models::blocks;
using contracts::ChatTimelineActivityKind;
namespace output_rows = content::command_output::output_rows;
namespace file_refs = content::files::file_refs;

// The language of every file the command reads, when they agree.
std::optional<std::string> common_language_hint(std::string_view command) {
    // Files without a known language are skipped and don't break the agreement. Hints of cpp,
    // none, cpp give cpp; cpp and markdown give no hint at all.
    std::optional<std::string_view> common;
    for (const auto& location : file_refs::command_file_read_locations(command)) {
        const auto hint = syntax::shell::language_hint::source_language_hint(location.path);
        if (!hint) continue;
        if (!common) {
            common = hint;
        } else if (*common != *hint) {
            return std::nullopt;
        }
    }
    if (!common) return std::nullopt;
    return std::string(*common);
}

bool is_command_category(const std::optional<contracts::ChatTimelineTool>& tool) {
    return tool && tool->category == contracts::ChatToolCategory::Command;
}

} // namespace

// An empty result comes only from the second path, when the output rows give no row. The tool's
// trimmed description becomes the title on both paths and stays an empty string when there is
// none.
std::optional<ChatPresentationActivity> command_activity_presentation(const CommandRowInput& input) {
    std::string description;
    if (input.tool && input.tool->command_description) {
        description = std::string(utils::text::trim(*input.tool->command_description));
    }
    // A command merely found in the texts is not enough: without an explicit command the tool has
    // to be of the Command category.
    if (input.activity_kind == ChatTimelineActivityKind::ToolCall && input.command &&
        (input.explicit_command_given || is_command_category(input.tool))) {
        ChatPresentationActivity row;
        row.title = std::move(description);
        row.kind = ChatPresentationActivityKind::Command;
        row.lifecycle = ChatPresentationActivityLifecycle::Call;
        row.display.mode = ChatPresentationActivityDisplayMode::Routine;
        row.display.summary_style = ChatPresentationTextStyle::Code;
        row.shell_command = input.command;
        row.tool_call_id = input.tool_call_id;
        row.working_directory = input.roots.project_root;
        if (input.command_output) row.detail = output_rows::command_output_metadata_detail(*input.command_output);
        // No summary or text is passed, so the file references of a call are drawn from its
        // command alone.
        attach_command_file_metadata(row, std::nullopt, std::nullopt, input.command, input.roots);
        return row;
    }

    // Only an output can become a command output row; the call's own kinds never do.
    output_rows::CommandOutputRowRequest request;
    request.tool_call_id = input.tool_call_id;
    request.activity_kind = input.activity_kind == ChatTimelineActivityKind::ToolOutput
                                ? ChatPresentationActivityKind::CommandOutput
                                : ChatPresentationActivityKind::Command;
    // This is the entry's own command, not one found in its texts; with a tool of the Command
    // category the row may also be built without it.
    request.expected_command = input.explicit_command;
    // Borrowed from the input, so the request must not outlive it.
    request.output = input.command_output ? &*input.command_output : nullptr;
    request.allow_without_expected_command = is_command_category(input.tool);
    auto row = output_rows::command_output_activity_presentation(request);
    if (!row) return std::nullopt;
    row->title = std::move(description);
    row->working_directory = input.roots.project_root;
    attach_command_file_metadata(*row, input.summary, input.text, input.command, input.roots);
    return row;
}

void attach_command_file_metadata(ChatPresentationActivity& row, const std::optional<std::string>& summary,
                                  const std::optional<std::string>& text, const std::optional<std::string>& command,
                                  const content::files::path_resolver::DisplayPathRoots& roots) {
    row.file_references = file_refs::extract_activity_file_references(summary, text, command, roots);
    if (!command) return;
    const auto hint = common_language_hint(*command);
    const bool markdown = hint == "markdown";
    // A hint the detail already carries wins. This runs before the check for read files, so an
    // existing detail can gain a language even when no file reference follows.
    if (row.detail && !row.detail->language_hint) row.detail->language_hint = hint;
    const auto refs = file_refs::command_file_read_references(*command, roots);
    if (refs.empty()) return;
    const auto& first = refs.front();
    // With no detail yet, the first file read supplies the title; the content is left unset.
    if (!row.detail) {
        ChatPresentationDetailView detail;
        detail.title = first.name;
        detail.language_hint = hint;
        detail.format = markdown ? ChatPresentationDetailFormat::Markdown : ChatPresentationDetailFormat::Plaintext;
        row.detail = std::move(detail);
    }
    // From here on only the first file counts, even when the command reads several. An empty
    // display path becomes no label.
    auto label = content::files::path_resolver::display_path(first.path, roots);
    row.detail->path_label = label.empty() ? std::nullopt : std::optional{std::move(label)};
    row.detail->source_path = first.path;
    row.detail->content_start_line_number = first.line_number;
    row.detail->content_end_line_number = first.end_line_number;
    // Needed for a detail that existed before; one created above already has this format.
    if (markdown) row.detail->format = ChatPresentationDetailFormat::Markdown;
}

} // namespace tovalo::chat::presentation::activity::detail::command_rows
