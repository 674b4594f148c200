#include "chat/presentation/content/files/file_refs/text.hpp"

namespace tovalo::chat::presentation::content::files::file_refs {

FileUpdateVerb status_to_verb(std::string_view status) {
    const auto first = status.find_first_not_of(" \t\n\f\r");
    if (first == std::string_view::npos) return FileUpdateVerb::Edited;
    switch (status[first]) {
    case '?':
    case 'A': return FileUpdateVerb::Created;
    case 'C':
    case 'R': return FileUpdateVerb::Renamed;
    case 'D': return FileUpdateVerb::Deleted;
    default: return FileUpdateVerb::Edited;
    }
}

} // namespace tovalo::chat::presentation::content::files::file_refs
