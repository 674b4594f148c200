// Views of an activity's detail text that reference collection needs: the
// text as every reader takes it, whether it is nothing but Git status lines,
// and the text without its diffs.
#pragma once

#include "platform/regex/regex.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::files::file_refs {

// A two-column short status ("M ", "??") and spaces, or a name-status letter
// and tabs, then the path; groups "short", "name" and "path".
const platform::regex::Regex& status_line_pattern();

// The detail's display text (its container decoded, its escapes undone)
// without blank lines around it. The first line keeps its indentation: in a
// short status (" M path") that is the status's first column.
std::string readable_detail_text(std::string_view detail);

// One line as every reader of status lines takes it: trailing white space
// removed, then matched as it stands, so that a first column that is a space
// (" M path", changed but not staged) keeps its meaning; a line that matches
// only without its indentation is matched without it. None for any other line.
std::optional<platform::regex::Match> match_status_line(std::string_view line);

// At least one non-blank line, and each a status line (match_status_line).
bool contains_only_status_lines(std::string_view text);

// The lines outside unified diffs (git, cc and combined headers, hunks,
// extended headers, binary patches), joined with line feeds.
std::string detail_text_outside_diffs(std::string_view text);

} // namespace tovalo::chat::presentation::content::files::file_refs
