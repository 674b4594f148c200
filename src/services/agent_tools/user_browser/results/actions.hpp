// Small pieces of the action layouts: a point, the mark lines of a
// screenshot, and the detail lines of an input action (click, type, scroll,
// drag, upload).
#pragma once

#include "services/agent_tools/user_browser/results/reading.hpp"

#include <cstddef>
#include <string>

namespace tovalo::services::agent_tools::user_browser::results::actions {

inline constexpr std::size_t kShownMarks = 150;
inline constexpr std::size_t kMarkNameChars = 120;

// "x,y", each part rounded to a whole number (ties to even) or "?" when it is
// not a number.
std::string format_point(const Json& point);

// One line per mark, at most kShownMarks, then a line counting the rest.
Lines mark_lines(const Json& marks);

// Detail lines go to `main`; element descriptions, which are long, go to
// `trailing`, which the caller writes after an empty line.
void append_action_details(Lines& main, Lines& trailing, const Json& action);

} // namespace tovalo::services::agent_tools::user_browser::results::actions
