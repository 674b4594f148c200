/*
 * Builds one list of file references for an activity, with one set of seen paths shared by the
 * steps. Since push_unique_file_reference leaves a known path where it first appeared, the order
 * of the calls decides where each file stands. The finished list then goes through
 * resolve_existing_file_references, which can drop or merge entries.
 */
#include "chat/presentation/content/files/file_refs/activity_references.hpp"

#include "chat/presentation/content/files/file_refs/reference_collection.hpp"
#include "chat/presentation/content/files/file_refs/updated_file_ref.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::presentation::content::files::file_refs {

std::vector<ChatPresentationFileReference> extract_activity_file_references(
    const std::optional<std::string>& summary, const std::optional<std::string>& details,
    const std::optional<std::string>& command, const DisplayPathRoots& workspace) {
    std::vector<ChatPresentationFileReference> references;
    SeenPaths seen;
    for (const auto& updated : extract_updated_file_refs_from_activity_details(details, workspace)) {
        push_unique_file_reference(references, seen, to_presentation_reference(updated, workspace));
    }
    if (workspace.project_root) push_detail_file_references(references, seen, details, workspace);
    push_command_file_references(references, seen, command, workspace);
    // Both sides are trimmed before the comparison, so the summary " cat a.txt" counts as the
    // command "cat a.txt" and its words are not searched again as free text.
    const bool summary_is_command = summary && command && !utils::text::is_blank(*summary) &&
                                    !utils::text::is_blank(*command) &&
                                    utils::text::trim(*summary) == utils::text::trim(*command);
    if (workspace.project_root && !summary_is_command) push_text_file_references(references, seen, summary, workspace);
    return resolve_existing_file_references(std::move(references), workspace);
}

} // namespace tovalo::chat::presentation::content::files::file_refs
