// The word a row shows for a file that an activity changed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovalo::chat::presentation::content::files::file_refs {

enum class FileUpdateVerb : std::uint8_t { Created, Edited, Deleted, Renamed };
inline constexpr std::array<std::string_view, 4> kFileUpdateVerbTexts{"Created", "Edited", "Deleted", "Renamed"};

constexpr std::string_view verb_text(FileUpdateVerb verb) { return kFileUpdateVerbTexts[static_cast<std::size_t>(verb)]; }

// By the first character of a Git status code that is not a space, tab, line
// feed, form feed or carriage return: "?"/"A" created, "C"/"R" renamed, "D"
// deleted, anything else (or nothing) edited.
FileUpdateVerb status_to_verb(std::string_view status);

} // namespace tovalo::chat::presentation::content::files::file_refs
