// The text of a "search", "extract" or "inspect" result: a header, then
// blocks of page material accepted one piece at a time against a character
// budget, most important first, and a line naming whatever was left out.
// The same function without limits writes the complete page file.
#pragma once

#include "services/agent_tools/user_browser/results/elements.hpp"
#include "services/agent_tools/user_browser/results/reading.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::user_browser::results::page {

// Each absent count means no limit.
struct PageLimits {
    std::optional<std::size_t> max_chars;           // the whole text
    std::optional<std::size_t> max_markdown_chars;  // the page Markdown
    std::optional<std::size_t> max_headings;
    std::optional<std::size_t> max_controls;        // all frames together
    std::optional<std::size_t> max_links;
    std::optional<std::size_t> max_text_chars;      // one label, value or heading
    std::optional<std::size_t> max_options;         // select options per control
    bool show_rect = false;

    elements::ElementOptions element_options() const { return {max_text_chars, max_options, show_rect}; }
};

// The agent's text.
inline constexpr PageLimits kAgentPageLimits{32000, 20000, 40, 150, 60, 120, 25, false};
// The page file: everything, with element positions.
inline constexpr PageLimits kFullPageLimits{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt, true};

// Headings deeper than this are indented as this level, so a hostile level
// cannot make the text (or the unbudgeted page file) arbitrarily large.
inline constexpr std::uint64_t kMaxIndentedHeadingLevel = 32;

// Notes (group 0) and page content (group 1) alternate; consecutive pieces of
// one group share a block.
struct Block {
    std::vector<std::string> lines;
    int group = 0;
};

inline constexpr int kNotesGroup = 0;
inline constexpr int kContentGroup = 1;

// The budget keeper of one page text. The budget only goes down, and a
// refused piece leaves it unchanged, so a later, smaller piece of another
// section can still be accepted.
class PageText {
public:
    PageText(const PageLimits& limits, std::optional<std::size_t> budget) : limits_(limits), budget_(budget) {}

    // Accepts the lines when they fit the characters left (line feeds and
    // the separating empty line of a new block counted); else drops them.
    bool push(int group, Lines lines);
    void omit(std::size_t shown, std::size_t total, std::string_view what);

    // The frames line and the warnings section of `source`.
    void notes(const Json& source);
    // The interactive elements of `source` and of its frames.
    void controls(const Json& source);

    const PageLimits& limits() const { return limits_; }
    std::optional<std::size_t> budget() const { return budget_; }
    const std::vector<Block>& blocks() const { return blocks_; }
    // Omissions, then the counts of shortened texts and skipped options.
    std::vector<std::string> cut_summary() const;
    void count_shortened(std::size_t n) { shortened_texts_ += n; }

private:
    PageLimits limits_;
    std::optional<std::size_t> budget_;
    std::vector<Block> blocks_;
    std::vector<std::string> omissions_;
    std::size_t shortened_texts_ = 0;
    std::size_t skipped_options_ = 0;
};

// An empty line and the title: the empty line separates a titled section
// from the one before it.
Lines section_title(std::string_view title);

std::string format_page_result(const Json& result, const PageLimits& limits);

} // namespace tovalo::services::agent_tools::user_browser::results::page
