/*
 * Builds one activity row for each file reference, in the order given. The details, live plan,
 * source kind and tool call id come from the shared context, while the title, subtitle, path
 * label, action and file reference come from the reference itself. An empty list of references
 * gives an empty vector.
 */
#include "chat/presentation/timeline/patches/updated_file_blocks.hpp"

#include "chat/presentation/activity/detail/detail_view.hpp"
#include "chat/presentation/models/text/text.hpp"

#include <fmt/format.h>

namespace tovalo::chat::presentation::timeline::patches {

using models::blocks::ChatPresentationActivity;
using models::blocks::ChatPresentationActivityBlock;
using models::blocks::ChatPresentationActivityDisplayMode;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationBlock;
using models::blocks::ChatPresentationTextStyle;

std::vector<ChatPresentationBlock> build_updated_file_reference_blocks(
    const std::vector<content::files::file_refs::UpdatedFileRef>& references,
    const UpdatedFileActivityContext& context) {
    namespace detail_view = activity::detail::detail_view;
    // Worked out once before the loop, since the activity kind is the same for every row; it stays
    // empty when the context names no kind.
    std::optional<detail_view::DetailSourceKind> source_kind;
    if (context.activity_kind) source_kind = detail_view::source_kind_label(*context.activity_kind);

    std::vector<ChatPresentationBlock> blocks;
    blocks.reserve(references.size());
    for (std::size_t k = 0; k < references.size(); ++k) {
        const auto& reference = references[k];
        ChatPresentationActivity activity;
        // The title carries only the base name; the folder goes into the subtitle, so two files of
        // the same name in different folders can still be told apart.
        activity.title = fmt::format("{} {}", content::files::file_refs::verb_text(reference.verb),
                                     models::text::basename(reference.path));
        activity.kind = ChatPresentationActivityKind::FileReference;
        activity.subtitle = content::files::path_resolver::display_folder(reference.path, context.roots);
        activity.display.mode = ChatPresentationActivityDisplayMode::Routine;
        // The path style applies only when there is a folder to show, so this has to follow the
        // subtitle assignment.
        activity.display.summary_style =
            activity.subtitle ? ChatPresentationTextStyle::Path : ChatPresentationTextStyle::Plaintext;
        // The title is passed in here, so it must be set before this call. The rows share the same
        // details text and differ in their titles.
        activity.detail = detail_view::build_activity_detail_view_with_browser_markdown(
            activity.title, std::nullopt, context.details, std::nullopt, context.live_plan, source_kind, std::nullopt,
            std::nullopt);
        if (activity.detail) {
            // The view is built without knowing the file, so its path label is set afterwards, and
            // only if a view came back.
            activity.detail->path_label = content::files::path_resolver::display_path(reference.path, context.roots);
        }
        activity.action = content::files::file_refs::to_presentation_action(reference, context.roots);
        activity.file_references = {content::files::file_refs::to_presentation_reference(reference, context.roots)};
        // Runs after file_references is filled, because the display signal is derived from that
        // list.
        activity.update_display_signal_from_file_references();
        activity.tool_call_id = context.tool_call_id;

        ChatPresentationActivityBlock block;
        block.activity = std::move(activity);
        block.source_order = contracts::TimelineSourceOrder::next_synthetic();
        // The suffix is the position in the list, so with entry id "e1" the second reference gets
        // "e1::file-ref::1". Reordering the references would give the same file another id.
        block.id = fmt::format("{}::file-ref::{}", context.entry.id, k);
        block.timestamp = context.entry.timestamp;
        blocks.push_back(ChatPresentationBlock{std::move(block)});
    }
    return blocks;
}

} // namespace tovalo::chat::presentation::timeline::patches
