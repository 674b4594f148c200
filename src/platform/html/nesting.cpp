#include "platform/html/nesting.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovalo::platform::html::nesting {

namespace {

// What the model needs to know of a tag name, or of an open element, as the
// parser (gumbo, patched to today's rules) sees it: an element wrongly taken for special, or a
// scope boundary, keeps the model from pops the parser makes, and what it
// keeps open is then closed later where the parser closes nothing.
enum NestingTagFlag : std::uint32_t {
    kNestingVoid = 1u << 0,          // never open: br, img, ...
    kNestingRawText = 1u << 1,       // content is text up to the end tag; "<" becomes a space
    kNestingEscapedText = 1u << 2,   // the same, with references decoded; "<" becomes "&lt;"
    kNestingPlaintext = 1u << 3,     // everything after it is text
    kNestingSpecial = 1u << 4,       // the parser's "special" category
    kNestingFormatting = 1u << 5,    // kept in the list of active formatting elements
    kNestingClosesP = 1u << 6,       // a start tag that closes an open p in button scope
    kNestingHeading = 1u << 7,
    kNestingScope = 1u << 8,         // bounds the default scope (and all the others)
    kNestingButtonScope = 1u << 9,   // bounds button scope too
    kNestingListScope = 1u << 10,    // bounds list item scope too
    kNestingTableScope = 1u << 11,   // bounds table scope
    kNestingNeverPushed = 1u << 12,  // html, head, body: merged or ignored inside a page
    kNestingTableSection = 1u << 13, // tbody, thead, tfoot
    kNestingCell = 1u << 14,         // td, th
    kNestingListWalkPasses = 1u << 15, // special, yet passed over when li, dd or dt look for their kin
    kNestingScopedEnd = 1u << 16,    // its end tag closes it when in (default) scope
    kNestingTablePart = 1u << 17,    // caption, col, colgroup, sections, rows, cells: ignored outside a table
    kNestingModeSetter = 1u << 18,   // decides how the parser treats what follows it (its insertion mode)
    kNestingBreakout = 1u << 19,     // leaves foreign content: b, div, p, table, ...
    // Open elements only.
    kNestingForeign = 1u << 20,      // an SVG or MathML element
    kNestingMathText = 1u << 21,     // MathML mi, mo, mn, ms, mtext: its start tags are HTML ones
    kNestingHtmlIntegration = 1u << 22, // foreignObject, desc, title, annotation-xml for HTML
    kNestingAnnotation = 1u << 23,   // MathML annotation-xml: an svg start tag in it is SVG
    kNestingKeepsFormattingApart = 1u << 24, // applet, marquee, object, cells, caption, template
    kNestingClosesItsMarker = 1u << 25,       // applet, marquee, object, template: only its own end tag does
};

// The scopes and nearest entries the model tracks, each by the nearest
// bounding entry.
enum NestingScopeKind : std::size_t {
    kDefaultScope,
    kButtonScope,
    kListItemScope,
    kTableScope,
    kSpecialScope,   // stops "any other end tag" and formatting end tags
    kListWalkScope,  // stops the search of li, dd and dt for an open one
    kModeScope,      // the entry that sets the insertion mode
    kHtmlEntry,      // the nearest HTML element: a foreign end tag looks no further
    kHtmlContent,    // the nearest HTML element or integration point: a breakout pops to it
    kNestingScopeKinds,
};

bool bounds(std::uint32_t flags, std::size_t kind) {
    switch (kind) {
    case kDefaultScope: return (flags & kNestingScope) != 0;
    case kButtonScope: return (flags & (kNestingScope | kNestingButtonScope)) != 0;
    case kListItemScope: return (flags & (kNestingScope | kNestingListScope)) != 0;
    case kTableScope: return (flags & kNestingTableScope) != 0;
    case kSpecialScope: return (flags & kNestingSpecial) != 0;
    case kListWalkScope: return (flags & kNestingSpecial) != 0 && (flags & kNestingListWalkPasses) == 0;
    case kModeScope: return (flags & kNestingModeSetter) != 0;
    case kHtmlEntry: return (flags & kNestingForeign) == 0;
    case kHtmlContent:
        return (flags & kNestingForeign) == 0 || (flags & (kNestingMathText | kNestingHtmlIntegration)) != 0;
    default: return false;
    }
}

std::uint32_t nesting_tag_flags(std::string_view name) {
    constexpr std::uint32_t special = kNestingSpecial;
    constexpr std::uint32_t boundary = kNestingSpecial | kNestingScope;
    constexpr std::uint32_t block = kNestingSpecial | kNestingClosesP | kNestingScopedEnd;
    constexpr std::uint32_t out = kNestingBreakout;
    constexpr std::uint32_t mode = kNestingModeSetter;
    constexpr std::uint32_t part = kNestingTablePart | kNestingModeSetter;
    constexpr std::uint32_t apart = kNestingKeepsFormattingApart;
    constexpr std::uint32_t marker = kNestingKeepsFormattingApart | kNestingClosesItsMarker;
    static const std::unordered_map<std::string_view, std::uint32_t> kFlags{
        {"area", kNestingVoid | special}, {"base", kNestingVoid | special}, {"basefont", kNestingVoid | special},
        {"bgsound", kNestingVoid | special}, {"br", kNestingVoid | special | out},
        {"col", kNestingVoid | special | kNestingTablePart},
        {"embed", kNestingVoid | special | out}, {"frame", kNestingVoid | special}, {"image", kNestingVoid | special},
        {"img", kNestingVoid | special | out}, {"input", kNestingVoid | special}, {"keygen", kNestingVoid | special},
        {"link", kNestingVoid | special}, {"meta", kNestingVoid | special | out}, {"param", kNestingVoid | special},
        {"source", kNestingVoid | special}, {"track", kNestingVoid | special}, {"wbr", kNestingVoid | special},
        {"hr", kNestingVoid | block | out},
        {"script", kNestingRawText | special}, {"style", kNestingRawText | special},
        {"xmp", kNestingRawText | block}, {"iframe", kNestingRawText | special},
        {"noembed", kNestingRawText | special}, {"noframes", kNestingRawText | special},
        {"noscript", kNestingRawText | special},
        {"title", kNestingEscapedText | boundary}, {"textarea", kNestingEscapedText | special},
        {"plaintext", kNestingPlaintext | block},
        {"html", kNestingNeverPushed | boundary | kNestingTableScope}, {"head", kNestingNeverPushed | special | out},
        {"body", kNestingNeverPushed | special | out},
        {"address", block | kNestingListWalkPasses}, {"div", block | kNestingListWalkPasses | out},
        {"p", block | kNestingListWalkPasses | out},
        {"article", block}, {"aside", block}, {"blockquote", block | out}, {"center", block | out},
        {"details", block}, {"dir", block}, {"dl", block | out}, {"fieldset", block}, {"figcaption", block},
        {"figure", block}, {"footer", block}, {"header", block}, {"hgroup", block},
        {"search", block},
        // Not special to the parser, yet blocks.
        {"main", kNestingClosesP | kNestingScopedEnd}, {"dialog", kNestingClosesP | kNestingScopedEnd},
        {"menu", block | out}, {"nav", block}, {"section", block}, {"summary", block}, {"pre", block | out},
        {"listing", block | out},
        {"ol", block | kNestingListScope | out}, {"ul", block | kNestingListScope | out},
        {"li", block | out}, {"dd", block | out}, {"dt", block | out},
        {"h1", block | kNestingHeading | out}, {"h2", block | kNestingHeading | out},
        {"h3", block | kNestingHeading | out}, {"h4", block | kNestingHeading | out},
        {"h5", block | kNestingHeading | out}, {"h6", block | kNestingHeading | out},
        {"applet", boundary | kNestingScopedEnd | marker}, {"marquee", boundary | kNestingScopedEnd | marker},
        {"object", boundary | kNestingScopedEnd | marker}, {"caption", boundary | part | apart},
        {"template", boundary | kNestingTableScope | mode | marker},
        {"table", boundary | kNestingTableScope | mode | out},
        {"td", boundary | kNestingCell | part | apart}, {"th", boundary | kNestingCell | part | apart},
        {"tbody", special | kNestingTableSection | part}, {"thead", special | kNestingTableSection | part},
        {"tfoot", special | kNestingTableSection | part}, {"tr", special | part},
        {"colgroup", special | part},
        {"button", special | kNestingButtonScope | kNestingScopedEnd}, {"select", boundary | kNestingScopedEnd},
        {"form", special | kNestingClosesP}, {"frameset", special},
        {"a", kNestingFormatting}, {"b", kNestingFormatting | out}, {"big", kNestingFormatting | out},
        {"code", kNestingFormatting | out}, {"em", kNestingFormatting | out}, {"font", kNestingFormatting},
        {"i", kNestingFormatting | out}, {"nobr", kNestingFormatting | out}, {"s", kNestingFormatting | out},
        {"small", kNestingFormatting | out}, {"strike", kNestingFormatting | out},
        {"strong", kNestingFormatting | out}, {"tt", kNestingFormatting | out}, {"u", kNestingFormatting | out},
        {"ruby", out}, {"span", out}, {"sub", out}, {"sup", out}, {"var", out},
    };
    const auto it = kFlags.find(name);
    return it == kFlags.end() ? 0 : it->second;
}

enum class Namespace : std::uint8_t { Html, Svg, MathMl };

// How a template's content is read, fixed by the first element put in it: as
// a body's, or as a table's (from its start, or from its sections, its rows
// or its columns on).
enum class TemplateContent : std::uint8_t { Undecided, Body, Table, Sections, Rows, Columns };

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

constexpr std::size_t kNoPosition = std::string_view::npos;

// A start tag as the tokenizer reads it.
struct StartTag {
    std::size_t begin = 0;  // the "<"
    std::size_t end = 0;    // after the ">"
    std::string name;       // lower case
    bool self_closing = false;
};

class NestingBounder {
public:
    NestingBounder(std::string_view html, std::size_t max_depth) : html_(html), max_depth_(max_depth) {
        out_.reserve(html.size());
    }

    // A fragment is read as the children of `context`, which the model
    // keeps at the bottom of its stack, one level more, never popped and
    // never found by name.
    NestingBounder(std::string_view html, std::size_t max_depth, const FragmentContext& context)
        : NestingBounder(html, max_depth + 1) {
        fragment_ = true;
        StartTag root;
        root.name = context.name;
        for (char& c : root.name) c = lower_ascii(c);
        if (context.ns == FragmentContext::Namespace::Html) {
            push(intern(root.name));
        } else {
            const bool svg = context.ns == FragmentContext::Namespace::Svg;
            push(intern_foreign(svg ? Namespace::Svg : Namespace::MathMl, root));
        }
        // The parser's stack holds an html element in the context's place,
        // which bounds every scope: a table section or row context reads
        // cells and tables as a table's own do.
        Open& bottom = stack_.back();
        bottom.flags |= kNestingSpecial | kNestingScope | kNestingTableScope;
        bottom.specials = 1;
        for (std::size_t kind = 0; kind < kNestingScopeKinds; ++kind) {
            bottom.bound[kind] = bounds(bottom.flags, kind) ? 1 : 0;
        }
        floor_ = 1;
    }

    BoundedHtml run() {
        std::size_t pos = 0;
        while (pos < html_.size()) {
            const std::size_t lt = html_.find('<', pos);
            if (lt == kNoPosition || lt + 1 >= html_.size()) break;
            const char next = html_[lt + 1];
            if (next == '!') {
                pos = markup_declaration(lt);
            } else if (next == '?') {
                pos = after_gt(lt + 2);
            } else if (next == '/') {
                pos = end_tag_or_bogus(lt);
            } else if (is_ascii_alpha(next)) {
                pos = start_tag(lt);
            } else {
                pos = lt + 1;
            }
        }
        keep_until(html_.size());
        return BoundedHtml{std::move(out_), flattened_};
    }

private:
    struct Open {
        std::uint32_t id = 0;
        std::uint32_t flags = 0;
        // The name as the page wrote it: an end tag with it closes the
        // element also where the model tracks it under a shared key. Only
        // ever a view into the page, which outlives the pass; empty for an
        // element the parser implies, whose name is names_[id] (a view into
        // names_ would dangle once it grows).
        std::string_view written;
        // Special elements, and those among them that keep formatting
        // apart, at or below this entry.
        std::uint32_t specials = 0;
        std::uint32_t markers = 0;
        // No longer found by name: a formatting element the parser took out
        // of the stack, whose levels the model still counts.
        bool detached = false;
        TemplateContent content = TemplateContent::Undecided;
        // 1 + the stack index of the nearest entry at or below this one that
        // bounds each scope kind; 0 for none.
        std::array<std::uint32_t, kNestingScopeKinds> bound{};
    };

    // Output is the input with a few edits: copied up to `pos` on demand.
    void keep_until(std::size_t pos) {
        if (pos > copied_) out_.append(html_.substr(copied_, pos - copied_));
        copied_ = std::max(copied_, pos);
    }
    void leave_out(std::size_t begin, std::size_t end) {
        keep_until(begin);
        copied_ = end;
    }
    // The text in [begin, end) with every "<" replaced.
    void neutralize(std::size_t begin, std::size_t end, std::string_view replacement) {
        keep_until(begin);
        for (std::size_t i = begin; i < end; ++i) {
            if (html_[i] == '<') out_.append(replacement);
            else out_.push_back(html_[i]);
        }
        copied_ = end;
    }

    std::size_t after_gt(std::size_t from) const {
        const std::size_t gt = html_.find('>', from);
        return gt == kNoPosition ? html_.size() : gt + 1;
    }

    std::size_t markup_declaration(std::size_t lt) {
        if (html_.substr(lt, 4) == "<!--") return comment_end(lt + 4);
        if (html_.size() - lt >= 9 && html_.substr(lt + 2, 7) == "[CDATA[") {
            // In foreign content this would run to "]]>"; "<!-" is a bogus
            // comment to the first ">" everywhere, as the model reads it.
            keep_until(lt + 2);
            out_.push_back('-');
            copied_ = lt + 3;
        }
        return after_gt(lt + 2);
    }

    // After "<!--": "<!-->" and "<!--->" end at once, else "-->" or "--!>".
    std::size_t comment_end(std::size_t content) const {
        if (content < html_.size() && html_[content] == '>') return content + 1;
        if (html_.substr(content, 2) == "->") return content + 2;
        std::size_t from = content;
        while (true) {
            const std::size_t dashes = html_.find("--", from);
            if (dashes == kNoPosition) return html_.size();
            if (dashes + 2 < html_.size() && html_[dashes + 2] == '>') return dashes + 3;
            if (html_.substr(dashes + 2, 2) == "!>") return dashes + 4;
            from = dashes + 1;
        }
    }

    // The lower-case name starting at `begin` and the position after it.
    std::pair<std::string, std::size_t> tag_name(std::size_t begin) const {
        std::size_t end = begin;
        while (end < html_.size() && !is_tag_space(html_[end]) && html_[end] != '/' && html_[end] != '>') ++end;
        std::string name(html_.substr(begin, end - begin));
        for (char& c : name) c = lower_ascii(c);
        return {std::move(name), end};
    }

    struct TagAttribute {
        std::string_view name;
        std::string_view value;
    };

    // Reads the attributes from `i` to the tag's ">" as the tokenizer reads
    // them (a quoted value may hold ">"), calling `on_attribute` for each;
    // the position after the ">" and whether a "/" right before it closed the
    // tag, or none when the text ends inside the tag, which the parser then drops.
    template <class OnAttribute>
    std::optional<std::pair<std::size_t, bool>> read_attributes(std::size_t i, OnAttribute&& on_attribute) const {
        const std::size_t size = html_.size();
        auto skip_space = [&] {
            while (i < size && is_tag_space(html_[i])) ++i;
        };
        while (true) {
            bool slash = false;
            while (i < size && (is_tag_space(html_[i]) || html_[i] == '/')) {
                slash = html_[i] == '/';
                ++i;
            }
            if (i >= size) return std::nullopt;
            if (html_[i] == '>') return std::pair{i + 1, slash};
            const std::size_t name_begin = i;
            ++i; // the first character of a name may be "="
            while (i < size && !is_tag_space(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') ++i;
            const std::string_view name = html_.substr(name_begin, i - name_begin);
            std::string_view value;
            skip_space();
            if (i < size && html_[i] == '=') {
                ++i;
                skip_space();
                if (i >= size) return std::nullopt;
                if (html_[i] == '"' || html_[i] == '\'') {
                    const std::size_t close = html_.find(html_[i], i + 1);
                    if (close == kNoPosition) return std::nullopt;
                    value = html_.substr(i + 1, close - i - 1);
                    i = close + 1;
                } else if (html_[i] == '>') {
                    on_attribute(TagAttribute{name, value});
                    return std::pair{i + 1, false};
                } else {
                    const std::size_t value_begin = i;
                    while (i < size && !is_tag_space(html_[i]) && html_[i] != '>') ++i;
                    value = html_.substr(value_begin, i - value_begin);
                }
            }
            on_attribute(TagAttribute{name, value});
        }
    }

    std::optional<std::pair<std::size_t, bool>> tag_end(std::size_t i) const {
        return read_attributes(i, [](const TagAttribute&) {});
    }

    // The value of the tag's first attribute of that name, if any.
    std::optional<std::string_view> attribute(const StartTag& tag, std::string_view wanted) const {
        std::optional<std::string_view> found;
        (void)read_attributes(tag.begin + 1 + tag.name.size(), [&](const TagAttribute& a) {
            if (!found && iequals(a.name, wanted)) found = a.value;
        });
        return found;
    }

    std::uint32_t intern(const std::string& key, std::uint32_t flags) {
        const auto [it, added] = ids_.try_emplace(key, static_cast<std::uint32_t>(names_.size()));
        if (added) {
            names_.push_back(key);
            flags_.push_back(flags);
            open_at_.emplace_back();
            dropped_.push_back(0);
        }
        return it->second;
    }
    std::uint32_t intern(const std::string& name) { return intern(name, nesting_tag_flags(name)); }
    std::optional<std::uint32_t> known(const std::string& key) const {
        const auto it = ids_.find(key);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }

    // Foreign elements are told apart from HTML ones of the same name: their
    // keys hold a space, which no tag name does.
    static std::string foreign_key(Namespace ns, const std::string& name) {
        return (ns == Namespace::Svg ? "svg " : "math ") + name;
    }
    std::uint32_t intern_foreign(Namespace ns, const StartTag& tag) {
        std::uint32_t flags = kNestingForeign;
        const std::string& name = tag.name;
        if (ns == Namespace::MathMl) {
            if (name == "mi" || name == "mo" || name == "mn" || name == "ms" || name == "mtext") {
                flags |= kNestingMathText | kNestingSpecial | kNestingScope;
            } else if (name == "annotation-xml") {
                flags |= kNestingAnnotation | kNestingSpecial | kNestingScope;
                const auto encoding = attribute(tag, "encoding");
                if (encoding && (iequals(*encoding, "text/html") || iequals(*encoding, "application/xhtml+xml"))) {
                    // Its own key: the same element without the attribute is none.
                    return intern(foreign_key(ns, name) + " html", flags | kNestingHtmlIntegration);
                }
            }
        } else if (name == "foreignobject" || name == "desc" || name == "title") {
            flags |= kNestingHtmlIntegration | kNestingSpecial | kNestingScope;
        }
        return intern(foreign_key(ns, name), flags);
    }

    // Stack indices as signed numbers, -1 for none.
    std::int64_t topmost(std::uint32_t id) const {
        if (open_at_[id].empty() || open_at_[id].back() < floor_) return -1;
        return static_cast<std::int64_t>(open_at_[id].back());
    }
    std::int64_t topmost_named(const std::string& key) const {
        const auto it = ids_.find(key);
        return it == ids_.end() ? -1 : topmost(it->second);
    }
    std::int64_t nearest_bound(std::size_t kind) const {
        return stack_.empty() ? -1 : static_cast<std::int64_t>(stack_.back().bound[kind]) - 1;
    }
    // The open entry at `index` (if any) is reachable within the scope `kind`.
    bool reachable(std::int64_t index, std::size_t kind) const { return index >= 0 && index >= nearest_bound(kind); }
    bool top_has(std::uint32_t flag) const { return !stack_.empty() && (stack_.back().flags & flag) != 0; }
    Open& entry(std::int64_t index) { return stack_[static_cast<std::size_t>(index)]; }
    const Open& entry(std::int64_t index) const { return stack_[static_cast<std::size_t>(index)]; }
    bool is(std::int64_t index, std::string_view name) const { return index >= 0 && names_[entry(index).id] == name; }
    bool top_is(std::string_view name) const { return is(static_cast<std::int64_t>(stack_.size()) - 1, name); }
    std::int64_t top_index() const { return static_cast<std::int64_t>(stack_.size()) - 1; }

    void push(std::uint32_t id, std::string_view written = {}) {
        Open open{id, flags_[id], written, 0, 0, false, TemplateContent::Undecided, {}};
        if (!stack_.empty()) {
            open.specials = stack_.back().specials;
            open.markers = stack_.back().markers;
        }
        if (open.flags & kNestingSpecial) ++open.specials;
        if (open.flags & kNestingKeepsFormattingApart) ++open.markers;
        const auto index = static_cast<std::uint32_t>(stack_.size());
        for (std::size_t kind = 0; kind < kNestingScopeKinds; ++kind) {
            if (bounds(open.flags, kind)) open.bound[kind] = index + 1;
            else if (!stack_.empty()) open.bound[kind] = stack_.back().bound[kind];
        }
        stack_.push_back(open);
        open_at_[id].push_back(index);
    }

    // Pops down to and including `index`, noting each element popped (but
    // for the one whose own end tag is being read) in `closed_`.
    void pop_to(std::int64_t index, bool own_end_tag) {
        index = std::max(index, static_cast<std::int64_t>(floor_));
        while (static_cast<std::int64_t>(stack_.size()) > index) {
            const Open open = stack_.back();
            const bool is_target = static_cast<std::int64_t>(stack_.size()) - 1 == index;
            if (!(is_target && own_end_tag)) closed_.push_back({open.id, open.written});
            if (!open.detached) open_at_[open.id].pop_back();
            stack_.pop_back();
        }
    }
    void pop_top() { pop_to(top_index(), false); }

    // Writes, before the tag at `tag_start`, end tags for the elements
    // `closed_` holds: every one when the tag is left out (the parser must
    // pop what the model popped), else only the formatting elements, the
    // applets, marquees, objects and templates, and all that is above them
    // (the tag pops the rest, but would leave formatting elements to be
    // reopened later: a formatting element's end tag removes it for good only
    // as the current node, with nothing special above it to rearrange, and a
    // marker in the list of formatting elements only the end tag of the
    // element that set it).
    void write_closed(std::size_t tag_start, bool all) {
        keep_until(tag_start);
        std::size_t count = 0;
        for (std::size_t i = 0; i < closed_.size(); ++i) {
            if (all || (flags_[closed_[i].id] & (kNestingFormatting | kNestingClosesItsMarker))) count = i + 1;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const auto& [id, written] = closed_[i];
            out_.append("</").append(written.empty() ? std::string_view(names_[id]) : written).push_back('>');
            // The parser forgets its form there.
            if (names_[id] == "form" && topmost_named("template") < 0) form_open_ = false;
        }
        closed_.clear();
    }

    // The tag at [begin, end) is left out, and the elements the model popped
    // for it are closed in its place.
    void drop(std::size_t begin, std::size_t end) {
        write_closed(begin, true);
        leave_out(begin, end);
        flattened_ = true;
        ++drops_;
    }

    // Whether `opened` more elements (the tag's own and those the parser
    // adds for it) still fit within the bound.
    bool room_for(std::size_t opened) const { return stack_.size() + opened <= max_depth_; }

    // An element that is closed as soon as it is inserted; false when it was
    // left out for want of room.
    bool leaf(std::size_t begin, std::size_t end, std::size_t implied = 0) {
        if (!room_for(implied + 1)) {
            drop(begin, end);
            return false;
        }
        write_closed(begin, false);
        return true;
    }

    // Pushes `id` after `implied`, or leaves the tag out for want of room;
    // its end tag is then left out too.
    void open(const StartTag& tag, std::uint32_t id, const std::vector<std::uint32_t>& implied = {}) {
        if (!room_for(implied.size() + 1)) {
            drop(tag.begin, tag.end);
            ++dropped_[id];
            return;
        }
        write_closed(tag.begin, false);
        for (const std::uint32_t parent : implied) push(parent);
        push(id, html_.substr(tag.begin + 1, tag.name.size()));
    }

    void close_paragraph() {
        const std::int64_t p = topmost_named("p");
        if (reachable(p, kButtonScope)) pop_to(p, false);
    }

    std::int64_t mode_setter() const { return nearest_bound(kModeScope); }

    // Whether the start tag is read by the HTML rules rather than those of
    // foreign content, by the current node.
    bool html_rules_for(const StartTag& tag) const {
        if (stack_.empty()) return true;
        const std::uint32_t flags = stack_.back().flags;
        if ((flags & kNestingForeign) == 0 || (flags & kNestingHtmlIntegration) != 0) return true;
        if ((flags & kNestingMathText) != 0) return tag.name != "mglyph" && tag.name != "malignmark";
        return (flags & kNestingAnnotation) != 0 && tag.name == "svg";
    }

    std::size_t start_tag(std::size_t lt) {
        StartTag tag;
        tag.begin = lt;
        std::size_t name_end = 0;
        std::tie(tag.name, name_end) = tag_name(lt + 1);
        const auto end = tag_end(name_end);
        if (!end) return html_.size();
        tag.end = end->first;
        tag.self_closing = end->second;
        const std::uint32_t flags = nesting_tag_flags(tag.name);
        // What the tokenizer reads as text after these is made text for
        // every reader; the element itself holds nothing else.
        if (flags & kNestingPlaintext) {
            leave_out(lt, tag.end);
            neutralize(tag.end, html_.size(), "&lt;");
            return html_.size();
        }
        if (flags & (kNestingRawText | kNestingEscapedText)) {
            std::size_t next = html_.size();
            if (!html_rules_for(tag)) return text_element(tag, flags);
            deciding_template(tag, flags, mode_setter(), [&] { next = text_element(tag, flags); });
            return next;
        }
        if (html_rules_for(tag)) {
            html_start(tag, flags);
        } else {
            foreign_start(tag, flags);
        }
        return tag.end;
    }

    // An element of raw or escaped text: a leaf whose content is made text.
    std::size_t text_element(const StartTag& tag, std::uint32_t flags) {
        if (html_rules_for(tag)) {
            // In a select the parser closes it first; an xmp closes a paragraph.
            const std::int64_t mode = mode_setter();
            const bool in_select = mode >= 0 && is(mode, "select");
            if (tag.name == "textarea" && in_select) pop_to(mode, false);
            if ((flags & kNestingClosesP) && !in_select) close_paragraph();
        }
        const std::size_t close = text_element_end(tag.end, tag.name);
        const bool kept = leaf(tag.begin, tag.end);
        if (tag.name == "noscript") {
            // What a reader with scripts sees of it: nothing. The parser,
            // which runs no scripts, would read its content as markup (in a
            // head, a tracking pixel's <img> as text of the body).
            leave_out(tag.end, close);
        } else {
            neutralize(tag.end, close, (flags & kNestingRawText) ? " " : "&lt;");
        }
        if (kept || close == html_.size()) return close;
        // Its end tag goes with it.
        const auto close_end = tag_end(close + 2 + tag.name.size());
        const std::size_t after = close_end ? close_end->first : html_.size();
        leave_out(close, after);
        return after;
    }

    bool breaks_out(const StartTag& tag, std::uint32_t flags) const {
        // In a fragment the parser keeps even these in foreign content.
        if (fragment_) return false;
        if (flags & kNestingBreakout) return true;
        if (tag.name != "font") return false;
        return attribute(tag, "color") || attribute(tag, "face") || attribute(tag, "size");
    }

    void foreign_start(const StartTag& tag, std::uint32_t flags) {
        if (breaks_out(tag, flags)) {
            // The parser pops to HTML content and reads the tag there.
            pop_to(nearest_bound(kHtmlContent) + 1, false);
            return html_start(tag, flags);
        }
        // The parser picks how to read what follows by these names, in any
        // namespace, when it looks down its stack again (after a select or a
        // table part closes): in SVG or MathML they are left out.
        // (Body, head and table break out, but not in a fragment.)
        static constexpr std::array<std::string_view, 15> kModeNames{
            "body", "caption", "colgroup", "frameset", "head", "html", "select", "table",
            "tbody", "td", "template", "tfoot", "th", "thead", "tr"};
        if (std::find(kModeNames.begin(), kModeNames.end(), tag.name) != kModeNames.end()) {
            return leave_out(tag.begin, tag.end);
        }
        const Namespace ns = names_[stack_.back().id].starts_with("svg ") ? Namespace::Svg : Namespace::MathMl;
        if (tag.self_closing) {
            leaf(tag.begin, tag.end);
            return;
        }
        open(tag, intern_foreign(ns, tag));
    }

    void html_start(const StartTag& tag, std::uint32_t flags) {
        const std::int64_t mode = mode_setter();
        deciding_template(tag, flags, mode, [&] { insert_start(tag, flags, mode); });
    }

    // The first start tag the parser reads in a template (and that this pass
    // keeps) decides how the rest of its content is read; `insert` inserts it.
    template <class Insert>
    void deciding_template(const StartTag& tag, std::uint32_t flags, std::int64_t mode, Insert&& insert) {
        if (mode < 0 || !is(mode, "template") || entry(mode).content != TemplateContent::Undecided) return insert();
        static constexpr std::array<std::string_view, 10> kHeadElements{
            "base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title"};
        const std::string& name = tag.name;
        TemplateContent content = TemplateContent::Body;
        if (flags & kNestingCell) content = TemplateContent::Rows;
        else if (name == "tr") content = TemplateContent::Sections;
        else if (name == "col") content = TemplateContent::Columns;
        else if (flags & kNestingTablePart) content = TemplateContent::Table;
        else if (std::find(kHeadElements.begin(), kHeadElements.end(), name) != kHeadElements.end()) {
            content = TemplateContent::Undecided;
        }
        const std::size_t drops = drops_;
        entry(mode).content = content;
        insert();
        // Left out, the tag decided nothing.
        if (drops != drops_ && is(mode, "template")) entry(mode).content = TemplateContent::Undecided;
    }

    void insert_start(const StartTag& tag, std::uint32_t flags, std::int64_t mode) {
        const std::string& name = tag.name;
        // A template read as columns takes nothing else.
        if (mode >= 0 && is(mode, "template") && entry(mode).content == TemplateContent::Columns && name != "col" &&
            name != "template") {
            return;
        }
        if (name == "frameset") {
            // Whether the parser takes one depends on all the text before it;
            // taking one, it shows nothing of the body. The page goes on
            // without it for both.
            leave_out(tag.begin, tag.end);
            ++drops_;
            return;
        }
        if (flags & kNestingTablePart) return table_part_start(tag, flags, mode);
        if (name == "table") return table_start(tag, mode);
        if (name == "svg" || name == "math") {
            if (tag.self_closing) {
                leaf(tag.begin, tag.end);
                return;
            }
            return open(tag, intern_foreign(name == "svg" ? Namespace::Svg : Namespace::MathMl, tag));
        }
        if (name == "form") return form_start(tag);
        if (flags & (kNestingVoid | kNestingNeverPushed)) {
            if (flags & kNestingClosesP) close_paragraph();
            if (flags & kNestingVoid) leaf(tag.begin, tag.end);
            else write_closed(tag.begin, false);
            return;
        }
        const std::uint32_t id = intern(name);
        close_before_start(id, flags);
        open(tag, id);
    }

    // The parser keeps a pointer to the form being filled, and while it is
    // set (outside templates) ignores another form.
    void form_start(const StartTag& tag) {
        const bool in_template = topmost_named("template") >= 0;
        if (form_open_ && !in_template) return write_closed(tag.begin, false);
        const std::int64_t mode = mode_setter();
        if (tag.name == "form" && in_table_rows(mode) && !is(mode, "caption") &&
            (flags_[entry(mode).id] & kNestingCell) == 0) {
            // Where rows are read, a form is inserted and closed at once.
            if (in_template) return write_closed(tag.begin, false);
            if (leaf(tag.begin, tag.end)) form_open_ = true;
            return;
        }
        close_paragraph();
        const std::size_t drops = drops_;
        open(tag, intern(tag.name));
        if (drops == drops_ && !in_template) form_open_ = true;
    }

    // The parser closes the open paragraph, list item and the like, then takes
    // the form out of the stack, leaving what is above it open inside it:
    // the model keeps it, since what follows is still below it in the tree.
    void form_end(std::int64_t form) {
        const bool in_template = topmost_named("template") >= 0;
        if (!in_template && !form_open_) return;
        if (!in_template) form_open_ = false;
        if (!reachable(form, kDefaultScope)) return;
        generate_implied_end_tags(false);
        if (top_is("form")) pop_to(top_index(), true);
    }

    // Pops the elements that the parser closes without their end tags while
    // they are the current node; `keep_rtc` spares an rtc.
    void generate_implied_end_tags(bool keep_rtc) {
        static constexpr std::array<std::string_view, 10> kImpliedEnds{"dd", "dt", "li", "optgroup", "option",
                                                                       "p",  "rb", "rp", "rt",       "rtc"};
        while (!stack_.empty()) {
            const std::string& top = names_[stack_.back().id];
            if (std::find(kImpliedEnds.begin(), kImpliedEnds.end(), top) == kImpliedEnds.end()) break;
            if (keep_rtc && top == "rtc") break;
            pop_top();
        }
    }

    // The mode setter is a part of a table (or the table itself), or a
    // template whose content is read as a table's.
    bool in_table_rows(std::int64_t mode) const {
        if (mode < 0) return false;
        if (is(mode, "template")) {
            const TemplateContent content = entry(mode).content;
            return content != TemplateContent::Undecided && content != TemplateContent::Body;
        }
        return is(mode, "table") || (flags_[entry(mode).id] & kNestingTablePart) != 0;
    }

    // A row, cell, section, caption or column: outside a table the parser
    // ignores it; inside one it closes all that is open above the table (or
    // template) and inserts the rows and sections it implies.
    void table_part_start(const StartTag& tag, std::uint32_t flags, std::int64_t mode) {
        if (!in_table_rows(mode)) return;
        const std::int64_t table = nearest_bound(kTableScope);
        if (table < 0) return;
        const std::string& name = tag.name;
        const bool cell = (flags & kNestingCell) != 0;
        // A template is read as a table from where its first part set, and
        // takes only what fits from there on: what does not is ignored,
        // once the parser closed the cell or row open.
        const TemplateContent reading = is(table, "template") ? entry(table).content : TemplateContent::Table;
        if (reading == TemplateContent::Columns) {
            if (name == "col") leaf(tag.begin, tag.end);
            return;
        }
        const bool fits = reading == TemplateContent::Table || cell ||
                          (reading == TemplateContent::Sections && name == "tr");
        // Rows and cells go into the open section or row above the table,
        // or into the ones the parser implies; the rest straight into it.
        std::int64_t context = table;
        const std::int64_t section = std::max({topmost_named("tbody"), topmost_named("thead"), topmost_named("tfoot")});
        const std::int64_t row = topmost_named("tr");
        std::vector<std::uint32_t> implied;
        if (cell) {
            if (row > table) {
                context = row;
            } else if (section > table) {
                context = section;
                implied = {intern("tr")};
            } else if (reading == TemplateContent::Table) {
                implied = {intern("tbody"), intern("tr")};
            } else if (reading == TemplateContent::Sections) {
                implied = {intern("tr")};
            }
        } else if (name == "tr") {
            if (section > table) context = section;
            else if (reading == TemplateContent::Table) implied = {intern("tbody")};
        }
        if (!fits) {
            // Ignored, after the parser closed the cell and the row open.
            const std::int64_t cells = std::max(topmost_named("td"), topmost_named("th"));
            std::int64_t closed = -1;
            for (const std::int64_t open : {row, cells}) {
                if (open > table && (closed < 0 || open < closed)) closed = open;
            }
            if (closed >= 0) pop_to(closed, false);
            return write_closed(tag.begin, false);
        }
        pop_to(context + 1, false);
        if (name == "col") {
            if (!room_for(2)) return drop(tag.begin, tag.end);
            write_closed(tag.begin, false);
            push(intern("colgroup"));
            return;
        }
        open(tag, intern(name), implied);
    }

    void table_start(const StartTag& tag, std::int64_t mode) {
        const std::uint32_t id = intern("table");
        if (in_table_rows(mode) && !is(mode, "caption") && (flags_[entry(mode).id] & kNestingCell) == 0) {
            // Where rows are read, a table closes the one open and takes its place.
            const std::int64_t table = nearest_bound(kTableScope);
            // A template's rows take no table, nor does a fragment's own table.
            if (table < static_cast<std::int64_t>(floor_) || !is(table, "table")) return;
            pop_to(table, false);
        } else if (const std::int64_t p = topmost_named("p"); reachable(p, kButtonScope)) {
            // Whether a table closes the paragraph depends on the document's
            // doctype: the paragraph is closed explicitly, for either.
            pop_to(p, false);
            write_closed(tag.begin, true);
        }
        open(tag, id);
    }

    // The pops the parser surely makes before it inserts this start tag.
    void close_before_start(std::uint32_t id, std::uint32_t flags) {
        const std::string& name = names_[id];
        if (name == "li") {
            const std::int64_t li = topmost_named("li");
            if (reachable(li, kListWalkScope)) pop_to(li, false);
        } else if (name == "dd" || name == "dt") {
            const std::int64_t kin = std::max(topmost_named("dd"), topmost_named("dt"));
            if (reachable(kin, kListWalkScope)) pop_to(kin, false);
        }
        if (flags & kNestingClosesP) close_paragraph();
        if ((flags & kNestingHeading) && top_has(kNestingHeading)) pop_top();
        if (name == "a" || name == "nobr") {
            // An open one is closed first, as by its end tag (an anchor's
            // while no element above keeps formatting apart, a nobr's in scope).
            const std::int64_t open = topmost(id);
            if (open >= 0 && (name == "nobr" || entry(open).markers == stack_.back().markers)) {
                if (name == "a" || reachable(open, kDefaultScope)) formatting_end(open);
                // An anchor the parser did not close is taken out of its stack all the same.
                if (name == "a" && open <= top_index() && entry(open).id == id) detach(open);
            }
        } else if (name == "option") {
            if (top_is(name)) pop_top();
        } else if (name == "optgroup") {
            if (top_is("option")) pop_top();
        } else if (name == "button") {
            const std::int64_t button = topmost(id);
            if (reachable(button, kDefaultScope)) pop_to(button, false);
        } else if (name == "rb" || name == "rtc" || name == "rp" || name == "rt") {
            // Within a ruby the parser closes the current item (and, for rb
            // and rtc, an open rtc) first.
            if (!reachable(topmost_named("ruby"), kDefaultScope)) return;
            generate_implied_end_tags(name == "rp" || name == "rt");
        }
    }

    // The start of the end tag that closes a raw-text or escaped-text element
    // ("</name" then a space, "/" or ">", in any letter case), or the end.
    std::size_t text_element_end(std::size_t from, const std::string& name) const {
        while (true) {
            const std::size_t close = html_.find("</", from);
            if (close == kNoPosition) return html_.size();
            const std::size_t after = close + 2 + name.size();
            bool same = after < html_.size();
            for (std::size_t i = 0; same && i < name.size(); ++i) same = lower_ascii(html_[close + 2 + i]) == name[i];
            if (same && (is_tag_space(html_[after]) || html_[after] == '/' || html_[after] == '>')) return close;
            from = close + 1;
        }
    }

    std::size_t end_tag_or_bogus(std::size_t lt) {
        if (lt + 2 >= html_.size()) return html_.size();
        const char first = html_[lt + 2];
        if (first == '>') {
            // The tokenizer drops "</>" (the parser finds the name of the
            // next tag after it). Left out, it changes nothing else.
            leave_out(lt, lt + 3);
            return lt + 3;
        }
        if (!is_ascii_alpha(first)) return after_gt(lt + 2);
        auto [name, name_end] = tag_name(lt + 2);
        const auto tag_close = tag_end(name_end);
        if (!tag_close) return html_.size();
        const std::size_t end = tag_close->first;
        if (!stack_.empty() && (stack_.back().flags & kNestingForeign) != 0) {
            if (name == "br" || name == "p") {
                // As a breakout start tag: the parser pops to HTML content and
                // reads the tag there (in a fragment too).
                pop_to(nearest_bound(kHtmlContent) + 1, false);
                html_end(lt, end, name);
                return end;
            }
            // The nearest foreign element of that name, in either namespace,
            // above the nearest HTML one is closed; otherwise the rules of a
            // body read the tag.
            const std::string svg = foreign_key(Namespace::Svg, name);
            const std::string math = foreign_key(Namespace::MathMl, name);
            const std::int64_t target =
                std::max({topmost_named(svg), topmost_named(math), topmost_named(math + " html")});
            if (target > nearest_bound(kHtmlEntry)) {
                pop_to(target, true);
                write_closed(lt, false);
                return end;
            }
            for (const std::string& key : {svg, math, math + " html"}) {
                if (const auto id = known(key); id && dropped_[*id] > 0) {
                    --dropped_[*id];
                    leave_out(lt, end);
                    return end;
                }
            }
            html_end(lt, end, name);
            return end;
        }
        html_end(lt, end, name);
        return end;
    }

    // An end tag by the HTML rules (also one that foreign content hands on).
    void html_end(std::size_t lt, std::size_t end, const std::string& name) {
        const std::uint32_t flags = nesting_tag_flags(name);
        if (name == "frameset") return leave_out(lt, end);
        auto id = known(name);
        if (id && dropped_[*id] > 0) {
            --dropped_[*id];
            leave_out(lt, end);
            return;
        }
        if (name == "br") {
            // Read as a <br>.
            leaf(lt, end);
            return;
        }
        const std::int64_t mode = mode_setter();
        if (mode >= 0 && is(mode, "select") && select_end(name, mode)) {
            write_closed(lt, false);
            return;
        }
        if (name == "p") {
            const std::int64_t p = topmost_named("p");
            if (reachable(p, kButtonScope)) {
                pop_to(p, true);
                write_closed(lt, false);
            } else {
                // The parser inserts an empty paragraph for it.
                leaf(lt, end);
            }
            return;
        }
        // Any heading's end tag closes the open heading, of whatever level;
        // a table's closes rows and sections also where no table is open; a
        // form's clears the parser's form pointer also when none is open.
        if (!id && ((flags & kNestingHeading) || name == "table" || name == "form")) id = intern(name);
        if (!id) return;
        close_for_end_tag(*id);
        write_closed(lt, false);
    }

    // The end tags read in a select; false for those read as elsewhere.
    bool select_end(const std::string& name, std::int64_t select) {
        if (name == "option") {
            if (top_is("option")) pop_to(top_index(), true);
        } else if (name == "optgroup") {
            if (top_is("option") && is(top_index() - 1, "optgroup")) pop_top();
            if (top_is("optgroup")) pop_to(top_index(), true);
        } else if (name == "select") {
            pop_to(select, true);
        } else if (name == "template") {
            return false;
        } else if (select_in_table(select) && name != "col" && name != "colgroup" &&
                   ((nesting_tag_flags(name) & kNestingTablePart) || name == "table")) {
            // In a table these close the select and are read again, when
            // what they close is open.
            if (!reachable(topmost_named(name), kTableScope)) return true;
            pop_to(select, false);
            return false;
        }
        return true;
    }

    // A select opened where a table's rows or cells are read.
    bool select_in_table(std::int64_t select) const {
        const std::int64_t below = select > 0 ? static_cast<std::int64_t>(entry(select - 1).bound[kModeScope]) - 1 : -1;
        return below >= 0 && ((flags_[entry(below).id] & kNestingTablePart) != 0 || is(below, "table") ||
                              (is(below, "template") && in_table_rows(below)));
    }

    // The pops the parser surely makes for this end tag.
    void close_for_end_tag(std::uint32_t id) {
        const std::string& name = names_[id];
        const std::uint32_t flags = flags_[id];
        if (flags & (kNestingNeverPushed | kNestingVoid)) return;
        std::int64_t target = topmost(id);
        if (name == "form") return form_end(target);
        if (name == "template") {
            // Whatever is open above it.
            if (target >= 0) pop_to(target, true);
            return;
        }
        if (name == "colgroup") {
            // The parser closes it only as the current node.
            if (top_is(name)) pop_to(top_index(), true);
            return;
        }
        // Anything else, formatting elements too, is closed only when no
        // special element is above it (a formatting element with one above
        // is rearranged, which the model leaves as it is).
        std::size_t kind = kSpecialScope;
        if (flags & kNestingHeading) {
            for (const char* heading : {"h1", "h2", "h3", "h4", "h5", "h6"}) {
                target = std::max(target, topmost_named(heading));
            }
            kind = kDefaultScope;
        } else if (name == "li") {
            kind = kListItemScope;
        } else if (name == "table" && !reachable(target, kTableScope)) {
            // No table to close (in a template, or a fragment's own): the row
            // and the section open are closed on the way, where cells are not read.
            const std::int64_t mode = mode_setter();
            if (mode < 0 || (flags_[entry(mode).id] & kNestingCell) || is(mode, "caption")) return;
            if (is(mode, "tr")) pop_to(mode, false);
            const std::int64_t section = mode_setter();
            if (section >= 0 && (flags_[entry(section).id] & kNestingTableSection)) pop_to(section, false);
            return;
        } else if ((flags & kNestingTablePart) || name == "table" || (flags & kNestingClosesItsMarker)) {
            // The parser closes an applet, a marquee or an object through
            // anything but a table or template, not only in default scope.
            kind = kTableScope;
        } else if (flags & kNestingScopedEnd) {
            kind = kDefaultScope;
        }
        if (flags & kNestingFormatting) return formatting_end(target, true);
        if (reachable(target, kind)) pop_to(target, true);
    }

    // A formatting element's end tag: with nothing special above, the
    // element is closed; otherwise it is rearranged, when in scope.
    void formatting_end(std::int64_t formatting, bool own_end_tag = false) {
        if (reachable(formatting, kSpecialScope)) return pop_to(formatting, own_end_tag);
        if (reachable(formatting, kDefaultScope)) rearranged(formatting);
    }

    // A formatting element's end tag with special elements above it: the
    // parser moves each of them out of it in turn (in rounds of eight at
    // most), taking out of its stack the element itself and, just below each
    // special element, up to three others that are not formatting elements,
    // and then closes what is open above the last one. Where no element
    // above keeps formatting apart (applet, cells, ...) and the rounds
    // suffice, the model does the same, but keeps what the parser took out
    // of its stack counted, no longer found by name.
    void rearranged(std::int64_t formatting) {
        const Open& top = stack_.back();
        if (top.markers != entry(formatting).markers) return;
        if (top.specials - entry(formatting).specials > 7) return;
        detach(formatting);
        std::int64_t below = formatting;
        for (std::int64_t at = formatting + 1; at <= top_index(); ++at) {
            if ((entry(at).flags & kNestingSpecial) == 0) continue;
            std::size_t looked = 0;
            for (std::int64_t node = at - 1; node > below && looked < 3; --node, ++looked) {
                if ((entry(node).flags & kNestingFormatting) == 0) detach(node);
            }
            below = at;
        }
        pop_to(nearest_bound(kSpecialScope) + 1, false);
    }

    void detach(std::int64_t index) {
        Open& open = entry(index);
        if (open.detached) return;
        open.detached = true;
        auto& indices = open_at_[open.id];
        indices.erase(std::find(indices.begin(), indices.end(), static_cast<std::uint32_t>(index)));
    }

    std::string_view html_;
    std::size_t max_depth_;
    std::string out_;
    std::size_t copied_ = 0;
    bool flattened_ = false;
    std::vector<Open> stack_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<std::string> names_;
    std::vector<std::uint32_t> flags_;
    std::vector<std::vector<std::uint32_t>> open_at_;
    std::vector<std::uint32_t> dropped_;
    struct Closed {
        std::uint32_t id;
        // As Open::written: a view into the page, or empty.
        std::string_view written;
    };
    std::vector<Closed> closed_;
    // Tags left out so far (for want of room, or framesets).
    std::size_t drops_ = 0;
    // The parser's form pointer is set.
    bool form_open_ = false;
    // A fragment's context lies below this index.
    std::uint32_t floor_ = 0;
    bool fragment_ = false;
};

} // namespace

BoundedHtml bound_html_nesting(std::string_view html, std::size_t max_depth) {
    return NestingBounder(html, max_depth).run();
}

BoundedHtml bound_html_nesting(std::string_view html, std::size_t max_depth, const FragmentContext& context) {
    return NestingBounder(html, max_depth, context).run();
}

} // namespace tovalo::platform::html::nesting
