// Turns a fetched page, or a page the user's browser extracted, into the
// link preview record. Pure functions; none of them fails.
#pragma once

#include "commands/web_page/models.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::web_page::markdown::content {

inline constexpr std::string_view kFallbackTitle = "Web page";
inline constexpr std::string_view kNoContent = "_No readable page content found._";

// The host as the URL parser writes it, else "Web page".
std::string web_page_title_from_url_for_preview(std::string_view address);

// "# {title}" (backslashes and "#" escaped), an empty line, then the trimmed
// content or the no-content line.
std::string build_web_page_markdown_for_preview(std::string_view title, std::string_view content);

// Markdown pages (text/markdown, or text/plain at a ".md"/".markdown" path)
// keep their text; everything else goes through the readable fragment, the
// HTML converter and the cleaning.
models::ChatWebPageMarkdownPreview convert_web_page_to_markdown_preview(const models::ChatWebPageHtml& page);

models::ChatWebPageMarkdownPreview convert_extracted_markdown_to_preview(std::string source_url, std::string final_url,
                                                                          std::string_view title,
                                                                          std::string_view markdown);

} // namespace tovalo::commands::web_page::markdown::content
