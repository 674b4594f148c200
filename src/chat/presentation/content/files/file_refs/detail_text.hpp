// Two views of an activity's detail text that reference collection needs:
// whether it is nothing but Git status lines, and the text without its diffs.
#pragma once

#include <string>
#include <string_view>

namespace tovalo::platform::regex {
class Regex;
}

namespace tovalo::chat::presentation::content::files::file_refs {

// A two-column short status ("M ", "??") and spaces, or a name-status letter
// and tabs, then the path; groups "short", "name" and "path".
const platform::regex::Regex& status_line_pattern();

// At least one non-blank line, and each (trailing white space removed)
// a status line.
bool contains_only_status_lines(std::string_view text);

// The lines outside unified diffs (git, cc and combined headers, hunks,
// extended headers, binary patches), joined with line feeds.
std::string detail_text_outside_diffs(std::string_view text);

} // namespace tovalo::chat::presentation::content::files::file_refs
