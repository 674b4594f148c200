// HTML to Markdown for link previews: headings, paragraphs, links and images
// (resolved against the page's address), emphasis, strikethrough, lists,
// code, quotes, tables and the options of selects (one run of them, ", "
// between them). Text is copied as it is, without Markdown escaping. Only
// what a browser draws is written (drawn_tree.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::web_page::markdown {

// Bounds that keep every cost linear in the page:
// - the Markdown holds at most 4 bytes per byte of HTML plus 64 KiB; what
//   would pass that is left out, and a last line says so;
// - tables keep at most 32 columns (a last line says how many cells were left
//   out), and rows are padded only to those shown;
// - elements nested deeper than nesting::kMaxHtmlNesting are flattened (a last
//   line says so);
// - the parse may take 128 bytes of memory per byte of HTML plus 16 MiB
//   (ordinary pages take about 20, the densest markup about 90), and the CPU
//   time of platform::html::parse_cpu_budget; a page that needs more, or
//   whose parsed tree still nests deeper than the bound, is not converted,
//   and the text says why.
inline constexpr std::size_t kMarkdownBytesPerHtmlByte = 4;
inline constexpr std::size_t kMarkdownOutputAllowance = 65'536;
inline constexpr std::size_t kMaxTableColumns = 32;
inline constexpr std::size_t kParseBytesPerHtmlByte = 128;
inline constexpr std::size_t kParseAllowance = 16 * 1'048'576;

std::size_t markdown_output_limit(std::size_t html_bytes);
std::size_t html_parse_budget(std::size_t html_bytes);

// `base_url` resolves relative link and image addresses; when it does not
// parse, addresses are kept as written. The parse budget is
// html_parse_budget(html.size()).
std::string html_to_markdown(std::string_view html, std::string_view base_url);
// The same with the parse given `parse_budget` bytes.
std::string html_to_markdown(std::string_view html, std::string_view base_url, std::size_t parse_budget);

// A page as the link preview reads it, parsed once: its title, and the
// Markdown of its readable part (html.hpp) without the page furniture and
// decorative images. A page the parse refuses has no title, and its
// Markdown says why.
struct PageReading {
    std::optional<std::string> title;
    std::string markdown;
};
PageReading read_page_for_preview(std::string_view html, std::string_view base_url);

} // namespace tovalo::commands::web_page::markdown
