// HTML to Markdown for link previews: headings, paragraphs, links and images
// (resolved against the page's address), emphasis, strikethrough, lists,
// code, quotes and tables. Text is copied as it is, without Markdown escaping.
#pragma once

#include <string>
#include <string_view>

namespace tovalo::commands::web_page::markdown {

// `base_url` resolves relative link and image addresses; when it does not
// parse, addresses are kept as written.
std::string html_to_markdown(std::string_view html, std::string_view base_url);

} // namespace tovalo::commands::web_page::markdown
