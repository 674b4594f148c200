#include "platform/html/nesting.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovalo::platform::html::nesting {

namespace {

// What the model needs to know of a tag name. Scope boundaries are supersets
// of the parser's: an extra boundary only makes the model pop less.
enum NestingTagFlag : std::uint32_t {
    kNestingVoid = 1u << 0,          // never open: br, img, ...
    kNestingRawText = 1u << 1,       // content is text up to the end tag; "<" becomes a space
    kNestingEscapedText = 1u << 2,   // the same, with references decoded; "<" becomes "&lt;"
    kNestingPlaintext = 1u << 3,     // everything after it is text
    kNestingSpecial = 1u << 4,       // the parser's "special" category (and svg, math)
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
};

// The scopes the model tracks, each by the nearest bounding entry.
enum NestingScopeKind : std::size_t {
    kDefaultScope,
    kButtonScope,
    kListItemScope,
    kTableScope,
    kSpecialScope,   // stops "any other end tag" and formatting end tags
    kListWalkScope,  // stops the search of li, dd and dt for an open one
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
    default: return false;
    }
}

std::uint32_t nesting_tag_flags(std::string_view name) {
    constexpr std::uint32_t special = kNestingSpecial;
    constexpr std::uint32_t boundary = kNestingSpecial | kNestingScope;
    // Foreign roots bound every scope: the model does not follow foreign content.
    constexpr std::uint32_t foreign = kNestingSpecial | kNestingScope | kNestingTableScope;
    constexpr std::uint32_t block = kNestingSpecial | kNestingClosesP | kNestingScopedEnd;
    static const std::unordered_map<std::string_view, std::uint32_t> kFlags{
        {"area", kNestingVoid | special}, {"base", kNestingVoid | special}, {"basefont", kNestingVoid | special},
        {"bgsound", kNestingVoid | special}, {"br", kNestingVoid | special}, {"col", kNestingVoid | special},
        {"embed", kNestingVoid | special}, {"frame", kNestingVoid | special}, {"image", kNestingVoid | special},
        {"img", kNestingVoid | special}, {"input", kNestingVoid | special}, {"keygen", kNestingVoid | special},
        {"link", kNestingVoid | special}, {"meta", kNestingVoid | special}, {"param", kNestingVoid | special},
        {"source", kNestingVoid | special}, {"track", kNestingVoid | special}, {"wbr", kNestingVoid | special},
        {"hr", kNestingVoid | block},
        {"script", kNestingRawText | special}, {"style", kNestingRawText | special},
        {"xmp", kNestingRawText | block}, {"iframe", kNestingRawText | special},
        {"noembed", kNestingRawText | special}, {"noframes", kNestingRawText | special},
        {"noscript", kNestingRawText | special},
        {"title", kNestingEscapedText | boundary}, {"textarea", kNestingEscapedText | special},
        {"plaintext", kNestingPlaintext | block},
        {"html", kNestingNeverPushed | boundary | kNestingTableScope}, {"head", kNestingNeverPushed | special},
        {"body", kNestingNeverPushed | special},
        {"address", block | kNestingListWalkPasses}, {"div", block | kNestingListWalkPasses},
        {"p", block | kNestingListWalkPasses},
        {"article", block}, {"aside", block}, {"blockquote", block}, {"center", block}, {"details", block},
        {"dir", block}, {"dl", block}, {"fieldset", block}, {"figcaption", block}, {"figure", block},
        {"footer", block}, {"header", block}, {"hgroup", block}, {"main", block}, {"menu", block}, {"nav", block},
        {"section", block}, {"summary", block}, {"pre", block}, {"listing", block},
        {"ol", block | kNestingListScope}, {"ul", block | kNestingListScope},
        {"li", block}, {"dd", block}, {"dt", block},
        {"h1", block | kNestingHeading}, {"h2", block | kNestingHeading}, {"h3", block | kNestingHeading},
        {"h4", block | kNestingHeading}, {"h5", block | kNestingHeading}, {"h6", block | kNestingHeading},
        {"applet", boundary | kNestingScopedEnd}, {"marquee", boundary | kNestingScopedEnd},
        {"object", boundary | kNestingScopedEnd}, {"caption", boundary},
        {"template", boundary | kNestingTableScope}, {"table", boundary | kNestingTableScope},
        {"td", boundary | kNestingCell}, {"th", boundary | kNestingCell},
        {"tbody", special | kNestingTableSection}, {"thead", special | kNestingTableSection},
        {"tfoot", special | kNestingTableSection}, {"tr", special}, {"colgroup", special},
        {"button", special | kNestingButtonScope | kNestingScopedEnd}, {"select", boundary}, {"form", special},
        {"frameset", special}, {"isindex", special}, {"menuitem", special}, {"search", special},
        {"dialog", special},
        {"svg", foreign}, {"math", foreign}, {"mi", boundary}, {"mo", boundary}, {"mn", boundary},
        {"ms", boundary}, {"mtext", boundary}, {"annotation-xml", boundary}, {"foreignobject", boundary},
        {"desc", boundary},
        {"a", kNestingFormatting}, {"b", kNestingFormatting}, {"big", kNestingFormatting},
        {"code", kNestingFormatting}, {"em", kNestingFormatting}, {"font", kNestingFormatting},
        {"i", kNestingFormatting}, {"nobr", kNestingFormatting}, {"s", kNestingFormatting},
        {"small", kNestingFormatting}, {"strike", kNestingFormatting}, {"strong", kNestingFormatting},
        {"tt", kNestingFormatting}, {"u", kNestingFormatting},
    };
    const auto it = kFlags.find(name);
    return it == kFlags.end() ? 0 : it->second;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::size_t kNoPosition = std::string_view::npos;

class NestingBounder {
public:
    NestingBounder(std::string_view html, std::size_t max_depth) : html_(html), max_depth_(max_depth) {
        out_.reserve(html.size());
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

    // The position after the tag's ">", read through attributes as the
    // tokenizer reads them (a quoted value may hold ">"); none when the text
    // ends inside the tag, which the parser then drops.
    std::size_t tag_end(std::size_t i) const {
        const std::size_t size = html_.size();
        auto skip_space = [&] {
            while (i < size && is_tag_space(html_[i])) ++i;
        };
        while (true) {
            while (i < size && (is_tag_space(html_[i]) || html_[i] == '/')) ++i;
            if (i >= size) return kNoPosition;
            if (html_[i] == '>') return i + 1;
            ++i; // the first character of a name may be "="
            while (i < size && !is_tag_space(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') ++i;
            skip_space();
            if (i < size && html_[i] == '=') {
                ++i;
                skip_space();
                if (i >= size) return kNoPosition;
                if (html_[i] == '"' || html_[i] == '\'') {
                    const std::size_t close = html_.find(html_[i], i + 1);
                    if (close == kNoPosition) return kNoPosition;
                    i = close + 1;
                } else if (html_[i] == '>') {
                    return i + 1;
                } else {
                    while (i < size && !is_tag_space(html_[i]) && html_[i] != '>') ++i;
                }
            }
        }
    }

    std::uint32_t intern(const std::string& name) {
        const auto [it, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
        if (added) {
            names_.push_back(name);
            flags_.push_back(nesting_tag_flags(name));
            open_at_.emplace_back();
            dropped_.push_back(0);
        }
        return it->second;
    }
    std::optional<std::uint32_t> known(const std::string& name) const {
        const auto it = ids_.find(name);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }

    // Stack indices as signed numbers, -1 for none.
    std::int64_t topmost(std::uint32_t id) const {
        return open_at_[id].empty() ? -1 : static_cast<std::int64_t>(open_at_[id].back());
    }
    std::int64_t topmost_named(std::string_view name) const {
        const auto it = ids_.find(std::string(name));
        return it == ids_.end() ? -1 : topmost(it->second);
    }
    std::int64_t nearest_bound(std::size_t kind) const {
        return stack_.empty() ? -1 : static_cast<std::int64_t>(stack_.back().bound[kind]) - 1;
    }
    // The open entry at `index` (if any) is reachable within the scope `kind`.
    bool reachable(std::int64_t index, std::size_t kind) const { return index >= 0 && index >= nearest_bound(kind); }
    bool top_has(std::uint32_t flag) const { return !stack_.empty() && (stack_.back().flags & flag) != 0; }
    bool top_is(std::string_view name) const { return !stack_.empty() && names_[stack_.back().id] == name; }

    void push(std::uint32_t id) {
        Open open{id, flags_[id], {}};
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
        while (static_cast<std::int64_t>(stack_.size()) > index) {
            const Open open = stack_.back();
            const bool is_target = static_cast<std::int64_t>(stack_.size()) - 1 == index;
            if (!(is_target && own_end_tag)) closed_.push_back(open.id);
            open_at_[open.id].pop_back();
            stack_.pop_back();
        }
    }
    void pop_top() { pop_to(static_cast<std::int64_t>(stack_.size()) - 1, false); }

    // Writes, before the tag at `tag_start`, end tags for the elements
    // `closed_` holds: every one when the tag is left out (the parser must
    // pop what the model popped), else only the formatting elements (the
    // tag pops the rest, but would leave those to be reopened later).
    void write_closed(std::size_t tag_start, bool all) {
        keep_until(tag_start);
        for (const std::uint32_t id : closed_) {
            if (all || (flags_[id] & kNestingFormatting)) out_.append("</").append(names_[id]).push_back('>');
        }
        closed_.clear();
    }

    void close_paragraph() {
        const std::int64_t p = topmost_named("p");
        if (reachable(p, kButtonScope)) pop_to(p, false);
    }

    std::size_t start_tag(std::size_t lt) {
        auto [name, name_end] = tag_name(lt + 1);
        const std::size_t end = tag_end(name_end);
        if (end == kNoPosition) return html_.size();
        const std::uint32_t flags = nesting_tag_flags(name);
        if (flags & kNestingPlaintext) {
            leave_out(lt, end);
            neutralize(end, html_.size(), "&lt;");
            return html_.size();
        }
        if (flags & (kNestingRawText | kNestingEscapedText)) {
            const std::size_t close = text_element_end(end, name);
            neutralize(end, close, (flags & kNestingRawText) ? " " : "&lt;");
            return close;
        }
        if (flags & (kNestingVoid | kNestingNeverPushed)) {
            if (flags & kNestingClosesP) close_paragraph();
            write_closed(lt, false);
            return end;
        }
        const std::uint32_t id = intern(name);
        close_before_start(id, flags);
        const auto implied = implied_parents(id, flags);
        if (stack_.size() + implied.size() >= max_depth_) {
            write_closed(lt, true);
            leave_out(lt, end);
            ++dropped_[id];
            flattened_ = true;
            return end;
        }
        write_closed(lt, false);
        for (const std::uint32_t parent : implied) push(parent);
        push(id);
        return end;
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
        if (name == "a" || name == "nobr" || name == "option") {
            if (top_is(name)) pop_top();
        } else if (name == "optgroup") {
            if (top_is("option")) pop_top();
        } else if (name == "button") {
            const std::int64_t button = topmost(id);
            if (reachable(button, kDefaultScope)) pop_to(button, false);
        } else if (flags & kNestingCell) {
            const std::int64_t cell = std::max(topmost_named("td"), topmost_named("th"));
            if (reachable(cell, kTableScope)) pop_to(cell, false);
        } else if (name == "tr") {
            const std::int64_t row = topmost(id);
            if (reachable(row, kTableScope)) pop_to(row, false);
        } else if (flags & kNestingTableSection) {
            const std::int64_t section =
                std::max({topmost_named("tbody"), topmost_named("thead"), topmost_named("tfoot")});
            if (reachable(section, kTableScope)) pop_to(section, false);
        } else if (name == "table") {
            if (top_is("table") || top_is("tr") || top_has(kNestingTableSection)) {
                const std::int64_t table = topmost(id);
                if (reachable(table, kTableScope)) pop_to(table, false);
            }
        }
    }

    // The elements the parser inserts around a cell or row put straight into
    // a table or its body.
    std::vector<std::uint32_t> implied_parents(std::uint32_t id, std::uint32_t flags) {
        std::vector<std::uint32_t> parents;
        const bool cell = (flags & kNestingCell) != 0;
        if (!cell && names_[id] != "tr") return parents;
        if (top_is("table")) parents.push_back(intern("tbody"));
        if (cell && (top_is("table") || top_has(kNestingTableSection))) parents.push_back(intern("tr"));
        return parents;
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
        if (first == '>') return lt + 3;
        if (!is_ascii_alpha(first)) return after_gt(lt + 2);
        auto [name, name_end] = tag_name(lt + 2);
        const std::size_t end = tag_end(name_end);
        if (end == kNoPosition) return html_.size();
        auto id = known(name);
        // Any heading's end tag closes the open heading, of whatever level.
        if (!id && (nesting_tag_flags(name) & kNestingHeading)) id = intern(name);
        if (!id) return end;
        if (dropped_[*id] > 0) {
            --dropped_[*id];
            leave_out(lt, end);
            return end;
        }
        close_for_end_tag(*id);
        write_closed(lt, false);
        return end;
    }

    // The pops the parser surely makes for this end tag.
    void close_for_end_tag(std::uint32_t id) {
        const std::string& name = names_[id];
        const std::uint32_t flags = flags_[id];
        if (flags & (kNestingNeverPushed | kNestingVoid)) return;
        if (name == "form" || name == "colgroup") {
            // The parser closes these only as the current node (a form it
            // takes out of the middle of the stack, leaving what is above).
            if (top_is(name)) pop_to(static_cast<std::int64_t>(stack_.size()) - 1, true);
            return;
        }
        std::int64_t target = topmost(id);
        // Anything else, formatting elements too, is closed only when no
        // special element is above it (a formatting element with one above
        // is rearranged, which the model leaves as it is).
        std::size_t kind = kSpecialScope;
        if (flags & kNestingHeading) {
            for (const char* heading : {"h1", "h2", "h3", "h4", "h5", "h6"}) target = std::max(target, topmost_named(heading));
            kind = kDefaultScope;
        } else if (name == "p") {
            kind = kButtonScope;
        } else if (name == "li") {
            kind = kListItemScope;
        } else if ((flags & (kNestingCell | kNestingTableSection)) || name == "tr" || name == "table" ||
                   name == "caption" || name == "template") {
            kind = kTableScope;
        } else if (flags & kNestingScopedEnd) {
            kind = kDefaultScope;
        }
        if (reachable(target, kind)) pop_to(target, true);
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
    std::vector<std::uint32_t> closed_;
};

} // namespace

BoundedHtml bound_html_nesting(std::string_view html, std::size_t max_depth) {
    return NestingBounder(html, max_depth).run();
}

} // namespace tovalo::platform::html::nesting
