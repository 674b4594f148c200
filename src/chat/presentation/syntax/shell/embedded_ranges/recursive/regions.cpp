#include "chat/presentation/syntax/shell/embedded_ranges/recursive/regions.hpp"

#include "chat/presentation/syntax/shell/embedded_ranges/embedded_ranges.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/decoding.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/populate_shell_children.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/strings.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/syntax_tree.hpp"
#include "platform/dl/libraries.hpp"
#include "utils/text/unicode.hpp"

#include <cmark-gfm.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

namespace {

using Language = ShellEmbeddedCodeLanguage;
namespace tree = syntax_tree;

bool in(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// How many regions enclose the text examined now on this thread. The shell
// scanner and this file call each other, so the count cannot travel as an
// argument through the scanner's public entry.
thread_local int t_depth = 0;

// The children of a region whose own text is `text`: none below the deepest
// nesting allowed.
std::vector<ShellEmbeddedCodeRange> nested_regions(std::string_view text, Language language) {
    if (t_depth + 1 >= kMaxNestingDepth) return {};
    struct Deeper {
        Deeper() { ++t_depth; }
        ~Deeper() { --t_depth; }
        Deeper(const Deeper&) = delete;
        Deeper& operator=(const Deeper&) = delete;
    } deeper;
    return embedded_regions(text, language);
}

std::string_view slice(std::string_view text, ByteSpan span) { return text.substr(span.start, span.end - span.start); }

// `documents::region` with the text's UTF-16 table already at hand.
ShellEmbeddedCodeRange region_in(std::string_view text, std::span<const std::size_t> table, ByteSpan span,
                                 Language language) {
    return {table[span.start], table[span.end], language, nested_regions(slice(text, span), language), std::nullopt};
}

bool is_binding_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxBindingNameBytes) return false;
    return std::ranges::all_of(utils::text::decode_lossy(name), [](const utils::text::DecodedChar& c) {
        return c.cp == U'_' || u_isalnum(static_cast<UChar32>(c.cp));
    });
}

// The bindings of the scope being walked, kept in one map: a function scope
// starts from its parent's bindings and leaves them as they were, through a
// log of what its own assignments replaced, instead of a copy of them all.
class ScopedBindings {
public:
    explicit ScopedBindings(inference::Bindings& bindings) : bindings_(bindings) {}

    const inference::Bindings& current() const { return bindings_; }

    void enter() { marks_.push_back(undo_.size()); }
    void leave() {
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        while (undo_.size() > mark) {
            auto& [name, previous] = undo_.back();
            if (previous) bindings_.insert_or_assign(std::move(name), *previous);
            else bindings_.erase(name);
            undo_.pop_back();
        }
    }

    // Binds a name of at most kMaxBindingNameBytes; nothing changes when the
    // map is full and the name is new.
    void assign(std::string_view name, Language language) {
        const auto found = bindings_.find(name);
        if (found != bindings_.end()) {
            if (found->second == language) return;
            note(name, found->second);
            found->second = language;
            return;
        }
        if (bindings_.size() >= kMaxBindings) return;
        note(name, std::nullopt);
        bindings_.emplace(std::string(name), language);
    }
    void forget(std::string_view name) {
        const auto found = bindings_.find(name);
        if (found == bindings_.end()) return;
        note(name, found->second);
        bindings_.erase(found);
    }

private:
    // Outside every function scope a change stands: nothing to restore.
    void note(std::string_view name, std::optional<Language> previous) {
        if (!marks_.empty()) undo_.emplace_back(std::string(name), previous);
    }

    inference::Bindings& bindings_;
    std::vector<std::pair<std::string, std::optional<Language>>> undo_;
    std::vector<std::size_t> marks_;
};

// An assignment-like node sets (or, with a value of no language, forgets)
// its variable's language.
void bind(TSNode node, std::string_view text, ScopedBindings& bindings, inference::ContextMemo& memo) {
    auto name = tree::field(node, "left");
    if (!name) name = tree::field(node, "name");
    if (!name) name = tree::field(node, "pattern");
    auto value = tree::field(node, "right");
    if (!value) value = tree::field(node, "value");
    if (!name || !value) return;
    const auto variable = utils::text::trim(tree::text(*name, text));
    if (!is_binding_name(variable)) return;
    if (const auto language = inference::expression_language(*value, text, bindings.current(), &memo)) {
        bindings.assign(variable, *language);
    } else {
        bindings.forget(variable);
    }
}

// The language of a script or style element's text; none under any other parent.
std::optional<Language> element_language(TSNode raw_text, TSNode parent, std::string_view text) {
    const auto parent_kind = tree::kind(parent);
    if (parent_kind == "style_element") return Language::Css;
    if (parent_kind != "script_element") return std::nullopt;
    const auto tag = text.substr(ts_node_start_byte(parent), ts_node_start_byte(raw_text) - ts_node_start_byte(parent));
    const bool typescript = tag.find("typescript") != std::string_view::npos ||
                            tag.find("'ts'") != std::string_view::npos || tag.find("\"ts\"") != std::string_view::npos;
    return typescript ? Language::Typescript : Language::Javascript;
}

// The regions of a string literal that holds code: one per piece between its
// interpolations. False when the literal holds none, so that its children
// are walked instead.
bool literal_regions(inference::NodePath path, std::string_view text, Language document_language,
                     std::span<const std::size_t> table, const inference::Bindings& bindings,
                     inference::ContextMemo& memo, std::vector<ShellEmbeddedCodeRange>& out) {
    const auto literal = strings::literal(path.back(), text, name(document_language));
    if (!literal) return false;
    const auto content = slice(text, literal->content);
    const auto decoded = decoding::decode_literal(content, literal->raw);
    const std::string_view code = decoded ? std::string_view(decoded->text) : content;
    const auto language = inference::language_for_literal(path, text, code, document_language, bindings, &memo);
    if (!language) return false;
    for (const auto& piece : literal->pieces) {
        const auto source = slice(text, piece);
        auto piece_decoded = decoding::decode_literal(source, literal->raw);
        auto children = nested_regions(piece_decoded ? std::string_view(piece_decoded->text) : source, *language);
        out.push_back({table[piece.start], table[piece.end], *language, std::move(children), std::move(piece_decoded)});
    }
    return true;
}

// Byte offsets of the starts of the text's lines.
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') starts.push_back(i + 1);
    }
    return starts;
}

// Each content line of a fenced block whose info string names a language, as
// long as the parser reports it exactly as written (not re-indented or cut
// out of a quote or list).
std::vector<ShellEmbeddedCodeRange> markdown_regions(std::string_view text) {
    // Without cmark-gfm (its error is logged once) the text has no regions.
    if (!platform::dl::libcmark.require()) return {};
    std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
        cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT), cmark_node_free);
    std::vector<ShellEmbeddedCodeRange> out;
    if (!document) return out;
    const auto starts = line_starts(text);
    const auto table = lexing::utf16_offsets_by_byte(text);
    std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(document.get()), cmark_iter_free);
    for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter.get())) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_CODE_BLOCK) continue;
        int fence_length = 0, fence_offset = 0;
        char fence_character = 0;
        if (!cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_character)) continue;
        const char* info = cmark_node_get_fence_info(node);
        const std::string_view info_text = info ? utils::text::trim(info) : std::string_view{};
        const auto language = from_hint(info_text.substr(0, info_text.find_first_of(" \t\n")));
        if (!language) continue;
        const char* literal_text = cmark_node_get_literal(node);
        std::string_view literal = literal_text ? literal_text : "";
        // Line numbers count from 1 and the fence takes the first line, so the
        // first content line starts at index start_line.
        auto line = static_cast<std::size_t>(cmark_node_get_start_line(node));
        while (!literal.empty() && line < starts.size()) {
            const auto newline = literal.find('\n');
            const auto literal_line = literal.substr(0, newline == std::string_view::npos ? literal.size() : newline + 1);
            literal.remove_prefix(literal_line.size());
            const std::size_t begin = starts[line];
            const std::size_t end = line + 1 < starts.size() ? starts[line + 1] : text.size();
            const auto source_line = text.substr(begin, end - begin);
            // The parser ends the last line with a line feed the text may lack.
            const bool same = source_line == literal_line ||
                              (end == text.size() && literal_line == std::string(source_line) + "\n");
            if (same && begin < end) out.push_back(region_in(text, table, {begin, end}, *language));
            ++line;
        }
    }
    return out;
}

} // namespace

void visit(TSNode root, std::string_view text, Language document_language, std::span<const std::size_t> utf16_table,
           inference::Bindings& bindings, std::vector<ShellEmbeddedCodeRange>& out) {
    // Depth first without the call stack: the tree is as deep as the text
    // nests, and that is up to the agent.
    struct Step {
        TSNode node;
        bool leave = false;
        bool scope = false;
    };
    std::vector<Step> pending{{root}};
    std::vector<TSNode> path;  // the node being visited and its ancestors
    ScopedBindings scopes(bindings);
    inference::ContextMemo memo;

    while (!pending.empty()) {
        const Step step = pending.back();
        pending.pop_back();
        if (step.leave) {
            path.pop_back();
            if (step.scope) scopes.leave();
            continue;
        }
        const TSNode node = step.node;
        const auto kind = tree::kind(node);
        path.push_back(node);
        const bool scope = in(kind, {"lambda", "method_definition", "function_definition", "function_declaration"});
        if (scope) scopes.enter();
        pending.push_back({node, true, scope});

        if (in(kind, {"assignment", "for_statement", "let_declaration", "for_in_statement", "variable_declarator",
                      "property_declaration", "short_var_declaration", "local_variable_declaration"})) {
            bind(node, text, scopes, memo);
        }
        if (kind == "raw_text" && path.size() >= 2 && ts_node_end_byte(node) > ts_node_start_byte(node)) {
            if (const auto language = element_language(node, path[path.size() - 2], text)) {
                out.push_back(region_in(text, utf16_table, tree::span(node), *language));
                continue;
            }
        }
        if (literal_regions(path, text, document_language, utf16_table, scopes.current(), memo, out)) continue;
        const auto children = tree::named_children(node);
        for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back({*child});
    }
}

std::vector<ShellEmbeddedCodeRange> embedded_regions(std::string_view text, Language language) {
    if (language == Language::Markdown) return markdown_regions(text);
    if (language == Language::Bash) {
        auto ranges = shell_embedded_code_ranges(text);
        if (!ranges.empty()) return ranges;
    }
    const auto parsed = tree::parse(text, language);
    if (!parsed) return {};
    const auto table = lexing::utf16_offsets_by_byte(text);
    inference::Bindings bindings;
    std::vector<ShellEmbeddedCodeRange> out;
    visit(ts_tree_root_node(parsed.get()), text, language, table, bindings, out);
    return out;
}

namespace documents {

ShellEmbeddedCodeRange region(std::string_view text, std::size_t start, std::size_t end, Language language) {
    return region_in(text, lexing::utf16_offsets_by_byte(text), {start, end}, language);
}

} // namespace documents

void populate_shell_children(std::string_view command, std::vector<ShellEmbeddedCodeRange>& ranges) {
    // The byte offset of every UTF-16 unit that starts a character; the second
    // unit of a surrogate pair has none.
    constexpr auto kInsidePair = std::string_view::npos;
    std::vector<std::size_t> byte_at;
    for (const auto& c : utils::text::decode_lossy(command)) {
        byte_at.push_back(c.offset);
        if (c.cp > 0xFFFF) byte_at.push_back(kInsidePair);
    }
    byte_at.push_back(command.size());
    const auto byte_of = [&byte_at](std::uint64_t unit) {
        if (unit >= byte_at.size() || byte_at[unit] == kInsidePair) {
            std::fputs("internal error: entered unreachable code: shell ranges end at scalar boundaries\n", stderr);
            std::abort();
        }
        return byte_at[unit];
    };
    for (auto& range : ranges) {
        const auto start = byte_of(range.start_utf16);
        const auto end = byte_of(range.end_utf16);
        range.children = nested_regions(command.substr(start, end - start), range.language);
    }
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
