// A bound on how deep a page's elements nest, applied to the text before the
// HTML parser sees it: a fast filter, not the parse's bound. The parser walks
// its stack of open elements for most tags, so its cost grows with depth
// times length (100,000 nested divs take minutes), and its tree grows deeper
// with it; what holds that cost whatever the markup is the parse itself
// (parse_arena.hpp: memory and CPU time linear in the text). This pass lets
// a deep page still be read, flattened, instead of refused, and lets
// parse_document refuse most deep pages without parsing them; where its
// model is wrong, the parse's own bounds and the depth measured on the tree
// the parser built decide.
//
// One linear pass tokenizes the page as the parser (gumbo) will and
// follows a model of its stack of open elements and of the tree-construction
// rules that decide depth: foreign content (every tag nests in SVG and MathML
// until an HTML one breaks out), the table parts it ignores outside tables,
// selects and templates, the form pointer, the elements it closes
// implicitly. The model pops only where it takes the parser to surely pop, so
// its stack is meant never to be shallower than the parser's tree; start tags
// that would open an element (or leave one, such as <br>) past the bound are
// left out, with the end tags that close them, and the text inside stays.
// The pass also makes the places where the tokenizer and the model could
// disagree plain text for both: the content of raw-text and escaped-text
// elements (script, style, title, textarea, ...) loses its "<" (a noscript's
// content, which a reader with scripts never sees, is left out), "</>" is
// left out, CDATA sections become bogus comments, and text after <plaintext>
// is escaped; frameset tags are left out (whether the parser takes one
// depends on all the text before it, and then it shows nothing of the body).
// A formatting element (b, em, a, ...) that the model pops on the way to
// another element gets its own end tag first, after those of the elements
// above it, so that the parser does not keep it to reopen around later text.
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

// The bound counts elements below the body (or head), which is depth 0.
BoundedHtml bound_html_nesting(std::string_view html, std::size_t max_depth = kMaxHtmlNesting);

// The element a fragment is parsed into: its children are read as the parser
// reads them there, and the bound counts from it. In the parts of a table
// below the table itself (sections, rows, cells) the model follows only some
// of the rules: there the result may nest deeper than the bound, and only
// the parse's own bounds and a measure of its tree hold.
struct FragmentContext {
    enum class Namespace { Html, Svg, MathMl };
    Namespace ns = Namespace::Html;
    std::string name;
};
BoundedHtml bound_html_nesting(std::string_view html, std::size_t max_depth, const FragmentContext& context);

} // namespace tovalo::platform::html::nesting
