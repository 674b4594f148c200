// All file references of one activity row: the files its details report as
// changed, then the paths its details mention, the files its command reads
// and names, and the paths its summary mentions; existing files only.
#pragma once

#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::content::files::file_refs {

// Without a project root the details' and the summary's free text is not
// searched; a summary equal to the command adds nothing of its own.
std::vector<models::blocks::ChatPresentationFileReference> extract_activity_file_references(
    const std::optional<std::string>& summary, const std::optional<std::string>& details,
    const std::optional<std::string>& command, const path_resolver::DisplayPathRoots& workspace);

} // namespace tovalo::chat::presentation::content::files::file_refs
