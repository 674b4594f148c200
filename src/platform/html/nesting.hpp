// A bound on how deep a page's elements nest, applied to the text before the
// HTML parser sees it. The parser walks its stack of open elements for most
// tags, so its cost grows with depth times length (100,000 nested divs take
// minutes), and its tree grows deeper with it.
//
// One linear pass tokenizes the page as the parser will and follows a model of
// its stack of open elements that pops only where the parser surely pops, so
// the model is never shallower than the parser's stack by more than a small
// factor (tables add implied rows and bodies). Start tags that would open an
// element past the bound are left out, with the end tags that close them; the
// text inside stays. The pass also makes the places where the tokenizer and
// the model could disagree plain text for both: the content of raw-text and
// escaped-text elements (script, style, title, textarea, ...) loses its "<",
// CDATA sections become bogus comments, and text after <plaintext> is escaped.
// A formatting element (b, em, a, ...) that the model pops on the way to
// another element gets its own end tag first, so that the parser does not
// keep it to reopen around later text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovalo::platform::html::nesting {

// Browsers cap the tree at the same depth.
inline constexpr std::size_t kMaxHtmlNesting = 512;

struct BoundedHtml {
    std::string html;
    // True when start tags past the bound were left out.
    bool flattened = false;
};

BoundedHtml bound_html_nesting(std::string_view html, std::size_t max_depth = kMaxHtmlNesting);

} // namespace tovalo::platform::html::nesting
