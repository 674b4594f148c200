// Texts of the commands that report what happened in a tab (console and
// network log, an answered dialog, emulation settings, downloads), and the
// side effects any command can report: new tabs, started downloads and an
// open JavaScript dialog that blocks the page.
#pragma once

#include "services/agent_tools/user_browser/results/reading.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::user_browser::results::activity {

// Page-supplied texts (console messages, URLs, dialog messages) are cut to
// this many characters and written as JSON strings, so a message can neither
// flood the text nor break its lines.
inline constexpr std::size_t kQuotedChars = 300;
inline constexpr std::size_t kShownLogEntries = 80;

// Call it qualified: std::quoted is found first for a std::string argument.
std::string quoted(std::string_view text);

std::string log_line(const Json& entry);
std::string download_line(const Json& download);

std::string format_logs_result(const Json& result);
std::string format_dialog_result(const Json& result);
std::string format_emulate_result(const Json& result);
std::string format_downloads_result(const Json& result);

// Possibly empty.
Lines page_event_lines(const Json& result);
std::optional<std::string> open_dialog_line(const Json& result);

} // namespace tovalo::services::agent_tools::user_browser::results::activity
