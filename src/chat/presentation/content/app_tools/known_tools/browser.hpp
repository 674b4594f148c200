// The call presentation of the user browser tool, and what a finished browser
// call adds to its row: whether it extracted a page, the page's context line,
// the screenshot file it reported.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/presentation/content/app_tools/known_tools/presentation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::app_tools::known_tools::browser {

AppToolCallPresentation user_browser_presentation(const nlohmann::json* arguments,
                                                  const std::optional<std::string>& sanitized);

// The first of "name", "label", "targetText", "text", "placeholder", at most 60 characters.
std::optional<std::string> target_name(const nlohmann::json* object);
// The first present string argument among `keys`, at most 60 characters.
std::optional<std::string> browser_action_title(const nlohmann::json* arguments,
                                                std::initializer_list<std::string_view> keys);
std::string pointer_title(const nlohmann::json* arguments);
std::string emulation_title(const nlohmann::json* arguments);
// "a, b, c and 2 more" from the file names of "filePaths", at most 220 characters.
std::optional<std::string> uploaded_file_names(const nlohmann::json* arguments);

bool is_browser_extract(const nlohmann::json* arguments);
// "{title} — {host}", either alone, or none; at most 220 characters.
std::optional<std::string> browser_page_context(const contracts::CapturedBrowserMarkdown& page);
// The path of the first line "- Screenshot file: {path}".
std::optional<std::string_view> browser_screenshot_path(const std::optional<std::string_view>& output);

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::browser
