/*
 * Builds the rows of a conversation in two stages. Each entry is first turned into blocks by its
 * kind, and the blocks are stamped with the entry's source order and turn. The joined list then
 * goes through finish_presentation_blocks, which merges related rows, drops those that show
 * nothing and refreshes shell commands. The one-entry builder runs the same two stages, so its
 * merges see that entry's blocks alone. Text is rewritten with workspace links through a resolver
 * made once per build and handed down.
 */
#include "chat/presentation/models/builders/build_chat_presentation.hpp"

#include "chat/presentation/activity/filtering/user_attachment_text.hpp"
#include "chat/presentation/content/command_output/merging/merge_command_output.hpp"
#include "chat/presentation/content/files/inline_links/links.hpp"
#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/messages/preview.hpp"
#include "chat/presentation/messages/session_message_rows.hpp"
#include "chat/presentation/models/merging/patch_lifecycle.hpp"
#include "chat/presentation/syntax/shell/command_text/refresh.hpp"
#include "chat/presentation/timeline/tools/lifecycle.hpp"
#include "chat/session_messages/envelope/envelope.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace tovalo::chat::presentation::models::builders {

namespace {

using blocks::ChatPresentationActivityBlock;
using blocks::ChatPresentationActivityKind;
using blocks::ChatPresentationBlock;
using blocks::ChatPresentationMessageBlock;
using blocks::ChatPresentationMessageRole;
using blocks::ChatPresentationMessageStatus;
using content::files::path_resolver::WorkspacePathResolver;
using contracts::ChatTimelineEntry;

// The inputs of markdown_block, with defaults so that a caller names just the fields it has. The
// text is a view, so the string behind it must stay alive until markdown_block returns.
struct MarkdownBlockRequest {
    std::string id{};
    ChatPresentationMessageRole role = ChatPresentationMessageRole::User;
    std::string_view text{};
    std::vector<contracts::ChatTimelineAttachment> attachments{};
    std::optional<ChatPresentationMessageStatus> status{};
    std::optional<std::string> operation_id{};
    std::optional<std::string> item_id{};
    std::int64_t timestamp = 0;
};

std::optional<ChatPresentationBlock> markdown_block(MarkdownBlockRequest request,
                                                    const std::optional<WorkspacePathResolver>& resolver) {
    const bool blank = utils::text::is_blank(request.text);
    // Attachments alone are enough for a block; with blank text and no attachments there is none,
    // and callers must handle that.
    if (blank && request.attachments.empty()) return std::nullopt;
    ChatPresentationMessageBlock block;
    // Provisional, like the unset turn: build_blocks_for_entry fills in both from the entry.
    block.source_order = contracts::TimelineSourceOrder::next_synthetic();
    block.id = std::move(request.id);
    block.text = content::files::inline_links::rewrite_markdown_text_with_workspace_links(request.text, resolver);
    block.attachments = std::move(request.attachments);
    block.operation_id = std::move(request.operation_id);
    block.item_id = std::move(request.item_id);
    block.timestamp = request.timestamp;
    // Judged on the text as it came in, before links were rewritten, so it tells a message with
    // words from one that has attachments alone.
    block.has_visible_text = !blank;
    block.role = request.role;
    block.status = request.status;
    return ChatPresentationBlock{std::move(block)};
}

std::vector<contracts::ChatTimelineAttachment> entry_attachments(const ChatTimelineEntry& entry,
                                                                 const std::optional<std::string>& project_directory) {
    // A missing attachment list is treated as an empty one, and the folders are set on a copy,
    // leaving the entry as it was.
    return attachments_with_display_folder(entry.attachments.value_or(std::vector<contracts::ChatTimelineAttachment>{}),
                                           project_directory);
}

std::vector<ChatPresentationBlock> user_message_blocks(const ChatTimelineEntry& entry,
                                                       const std::optional<std::string>& project_directory,
                                                       const std::optional<WorkspacePathResolver>& resolver) {
    auto attachments = entry_attachments(entry, project_directory);
    const auto incoming = session_messages::envelope::incoming_session_message(entry.operation_id, entry.text);
    // A view into either the unwrapped session message or the entry's text, so the unwrapped
    // message has to stay alive while the view is in use.
    const std::string_view base = incoming ? std::string_view(incoming->message) : std::string_view(entry.text);
    // The cleaning looks at the entry's own attachments, as the interface appended their paths.
    const std::string cleaned = activity::filtering::clean_user_display_text(
        base, entry.attachments.value_or(std::vector<contracts::ChatTimelineAttachment>{}));
    // Cleaning may leave nothing. With attachments that is fine, as they carry the message;
    // without them the trimmed original is shown so the message does not disappear. For example,
    // if "  notes.txt " is cleaned to nothing and there are no attachments, "notes.txt" is shown.
    const std::string display = !utils::text::is_blank(cleaned) || !attachments.empty()
                                    ? cleaned
                                    : std::string(utils::text::trim(base));
    // The attachments are moved away here, so the test for whether there are any has to come
    // before this call.
    auto block = markdown_block({.id = entry.id,
                                 .role = ChatPresentationMessageRole::User,
                                 .text = display,
                                 .attachments = std::move(attachments),
                                 .operation_id = entry.operation_id,
                                 .item_id = entry.item_id,
                                 .timestamp = entry.timestamp},
                                resolver);
    std::vector<ChatPresentationBlock> out;
    if (!block) return out;
    // Only a message that came from another session gets the sender data. Its preview is made from
    // the cleaned text, not the raw envelope.
    if (incoming) {
        auto message = messages::received_session_message(incoming->sender, entry.operation_id);
        message.preview = messages::message_preview(std::nullopt, display);
        // The get cannot fail, since markdown_block only ever makes message blocks.
        std::get<ChatPresentationMessageBlock>(block->value).session_message = std::move(message);
    }
    out.push_back(std::move(*block));
    return out;
}

std::vector<ChatPresentationBlock> agent_reply_blocks(const ChatTimelineEntry& entry,
                                                      const std::optional<std::string>& project_directory,
                                                      const std::optional<WorkspacePathResolver>& resolver) {
    // A reply that is in the timeline counts as Sent. The operation id is left unset, unlike for
    // user messages.
    auto block = markdown_block({.id = entry.id,
                                 .role = ChatPresentationMessageRole::AgentReply,
                                 .text = entry.text,
                                 .attachments = entry_attachments(entry, project_directory),
                                 .status = ChatPresentationMessageStatus::Sent,
                                 .item_id = entry.item_id,
                                 .timestamp = entry.timestamp},
                                resolver);
    std::vector<ChatPresentationBlock> out;
    if (!block) return out;
    if (entry.async_message) {
        // Copied because the entry is const; the question titles are rewritten in the copy so that
        // their workspace links work like those in the reply's text.
        auto async_message = *entry.async_message;
        for (auto& question : async_message.questions) {
            question.title =
                content::files::inline_links::rewrite_markdown_text_with_workspace_links(question.title, resolver);
        }
        std::get<ChatPresentationMessageBlock>(block->value).async_message = std::move(async_message);
    }
    out.push_back(std::move(*block));
    return out;
}

// Steps 1 to 7 of the pipeline over the blocks of the entries.
std::vector<ChatPresentationBlock> finish_presentation_blocks(std::vector<ChatPresentationBlock> built) {
    built = merging::merge_patch_lifecycle_blocks(std::move(built));
    built = timeline::tools::lifecycle::merge_tool_lifecycle_blocks(std::move(built));
    built = content::command_output::merging::merge_command_output_blocks(std::move(built));
    // Has to follow the merges: a row dropped earlier could not give its data to the row it
    // belongs with.
    std::erase_if(built, [](const ChatPresentationBlock& block) { return !is_renderable_presentation_block(block); });
    for (auto& block : built) {
        if (auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&block.value)) {
            syntax::shell::command_text::refresh_shell_command_presentation(activity_block->activity);
        }
    }
    return built;
}

bool non_blank(const std::optional<std::string>& text) { return text && !utils::text::is_blank(*text); }

} // namespace

std::vector<contracts::ChatTimelineAttachment> attachments_with_display_folder(
    std::vector<contracts::ChatTimelineAttachment> attachments, const std::optional<std::string>& project_directory) {
    // Roots are looked up once for the whole list, and the home directory is part of them even
    // when there is no project directory.
    const content::files::path_resolver::DisplayPathRoots roots{project_directory,
                                                                content::files::path_resolver::home_directory()};
    for (auto& attachment : attachments) {
        if (attachment.source == contracts::ChatTimelineAttachmentSource::File) {
            attachment.display_folder = content::files::path_resolver::attachment_display_folder(attachment.path, roots);
        } else {
            // Clears a folder the attachment may already carry, so a value from an earlier pass
            // does not stay on something that is not a file.
            attachment.display_folder.reset();
        }
    }
    return attachments;
}

std::vector<ChatPresentationBlock> build_blocks_for_entry(const ChatTimelineEntry& entry,
                                                          const std::optional<std::string>& project_directory,
                                                          const std::optional<WorkspacePathResolver>& resolver) {
    std::vector<ChatPresentationBlock> out;
    switch (entry.kind) {
    case contracts::ChatTimelineEntryKind::UserMessage: out = user_message_blocks(entry, project_directory, resolver); break;
    case contracts::ChatTimelineEntryKind::AgentReply: out = agent_reply_blocks(entry, project_directory, resolver); break;
    // System messages use just id, text and time; attachments on such an entry are not shown, so
    // one with blank text gives no block.
    case contracts::ChatTimelineEntryKind::SystemMessage:
        if (auto block = markdown_block({.id = entry.id,
                                         .role = ChatPresentationMessageRole::System,
                                         .text = entry.text,
                                         .timestamp = entry.timestamp},
                                        resolver)) {
            out.push_back(std::move(*block));
        }
        break;
    case contracts::ChatTimelineEntryKind::Activity: out = build_activity_blocks(entry, project_directory, resolver); break;
    }
    // Replaces the provisional source orders in one place, whichever builder made the block. The
    // generic lambda is compiled for every block type, so a new type needs source_order and turn
    // members too.
    for (auto& block : out) {
        std::visit(
            [&](auto& b) {
                b.source_order = entry.source_order;
                b.turn = entry.turn;
            },
            block.value);
    }
    return out;
}

// Whether a row has something beyond its title and command. A detail counts just when its content
// is not blank, while an action or a file reference counts by being there.
bool has_activity_payload(const blocks::ChatPresentationActivity& activity) {
    return non_blank(activity.subtitle) || non_blank(activity.body) || non_blank(activity.display.signal) ||
           (activity.detail && !utils::text::is_blank(activity.detail->content)) || activity.action ||
           !activity.file_references.empty();
}

// Messages need text or an attachment. Any other block is read as an activity, and command output
// rows must pass their own consistency checks before the general test for content.
bool is_renderable_presentation_block(const ChatPresentationBlock& block) {
    if (const auto* message = std::get_if<ChatPresentationMessageBlock>(&block.value)) {
        return !utils::text::is_blank(message->text) || !message->attachments.empty();
    }
    const auto& activity = std::get<ChatPresentationActivityBlock>(block.value).activity;
    // A row with output needs the command that produced it, spelled exactly alike: "ls -l" against
    // "ls  -l" is dropped. One that has output and a contract error together is dropped as well.
    if (const auto* output = activity.command_output()) {
        if (activity.command_output_contract_error) return false;
        if (!activity.shell_command || utils::text::is_blank(*activity.shell_command) ||
            *activity.shell_command != output->command) {
            return false;
        }
    } else if (!activity.command_output_contract_error && activity.kind == ChatPresentationActivityKind::CommandOutput) {
        // A row of the CommandOutput kind that has no output is worth showing only when a contract
        // error explains why.
        return false;
    }
    // For reasoning a title alone is not enough, so a row that has just its heading is dropped;
    // for other kinds a title or a command suffices.
    if (activity.kind == ChatPresentationActivityKind::Reasoning) return has_activity_payload(activity);
    return !utils::text::is_blank(activity.title) || non_blank(activity.shell_command) || has_activity_payload(activity) ||
           activity.action || !activity.file_references.empty();
}

blocks::ChatPresentation build_chat_presentation(const std::vector<ChatTimelineEntry>& entries,
                                                 const std::optional<std::string>& project_directory) {
    // Made once and shared by the entries, so their links are resolved against the same project
    // directory.
    const auto resolver = WorkspacePathResolver::from_project_directory(project_directory);
    std::vector<ChatPresentationBlock> built;
    // One block per entry is a first guess: an entry can give none, or several when it touches
    // several files.
    built.reserve(entries.size());
    for (const auto& entry : entries) {
        auto entry_blocks = build_blocks_for_entry(entry, project_directory, resolver);
        // Appended in entry order, which the merges take as the order of arrival; the patch merge
        // keeps a row where its first report stood.
        std::move(entry_blocks.begin(), entry_blocks.end(), std::back_inserter(built));
    }
    return blocks::ChatPresentation{finish_presentation_blocks(std::move(built))};
}

std::vector<ChatPresentationBlock> build_entry_presentation_blocks(const ChatTimelineEntry& entry,
                                                                   const std::optional<std::string>& project_directory) {
    // The merges see this entry's blocks alone, so a report that the full build folds into an
    // earlier entry's row comes out here as a row of its own.
    const auto resolver = WorkspacePathResolver::from_project_directory(project_directory);
    return finish_presentation_blocks(build_blocks_for_entry(entry, project_directory, resolver));
}

} // namespace tovalo::chat::presentation::models::builders
