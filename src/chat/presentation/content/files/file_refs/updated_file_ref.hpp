// A file that an activity created, edited, renamed or deleted.
#pragma once

#include "chat/presentation/content/files/file_refs/text.hpp"
#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"
#include "chat/presentation/timeline/actions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::content::files::file_refs {

struct UpdatedFileRef {
    std::string path;  // normalised against the workspace
    std::optional<std::uint32_t> line_number;
    std::optional<std::uint32_t> column_number;
    std::optional<std::uint32_t> end_line_number;
    std::optional<std::uint32_t> end_column_number;
    FileUpdateVerb verb = FileUpdateVerb::Edited;

    bool operator==(const UpdatedFileRef&) const = default;
};

// The files that an activity's details (tool output, decoded) report as
// changed: diff headers first ("Edited"), then Git status lines by their
// code; the first verb of a path wins. Resolved in the workspace (none for a
// refused one, all of them without one).
std::vector<UpdatedFileRef> extract_updated_file_refs_from_activity_details(
    const std::optional<std::string>& details, const path_resolver::DisplayPathRoots& workspace);

// The reference without its verb: the path, its name, its shown folder and
// the location.
models::blocks::ChatPresentationFileReference to_presentation_reference(const UpdatedFileRef& reference,
                                                                        const path_resolver::DisplayPathRoots& roots);
// The "open-file" action carrying exactly that reference.
timeline::actions::ChatPresentationAction to_presentation_action(const UpdatedFileRef& reference,
                                                                 const path_resolver::DisplayPathRoots& roots);

} // namespace tovalo::chat::presentation::content::files::file_refs
