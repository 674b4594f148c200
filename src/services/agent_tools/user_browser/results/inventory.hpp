// One-line texts of the tabs, browser windows and browser workspaces that the
// extension reports, and the short sections built from them.
//
// The extension names the same fact under several keys ("browserWindowId",
// "windowId" or "id"; "tabCount" or "ownedTabCount"), so readers try each in
// turn; an ill-typed value only leaves its part out.
#pragma once

#include "services/agent_tools/user_browser/results/reading.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::user_browser::results::inventory {

// The first key holding a non-blank string (trimmed) or an integer that fits
// a signed 64-bit integer (in decimal).
std::optional<std::string> first_string(const Json& object, std::initializer_list<std::string_view> keys);
// The first key holding a non-empty array; an empty array when none does.
const Json& first_array(const Json& object, std::initializer_list<std::string_view> keys);

std::string format_tab_one_line(const Json& tab);
std::string format_window_one_line(const Json& window);
std::string format_workspace_one_line(const Json& workspace);

void append_owned_browser_inventory(Lines& lines, const Json& result);
void append_browser_workspace_context(Lines& lines, const Json& result);

// "#3" for each element of "closedTabs" that is an integer, in order.
std::vector<std::string> closed_tab_entries(const Json& result);

} // namespace tovalo::services::agent_tools::user_browser::results::inventory
