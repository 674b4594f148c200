/*
 * Wraps the tree-sitter C interface for the code that reads embedded languages: choosing a
 * grammar, parsing a text with it and stepping through the nodes. parse asks grammar first and
 * gives no tree where there is none, so a language is switched on or off in that one switch. The
 * nodes handed out by field and named_children are plain values that point into the tree, so the
 * Tree must outlive them. They carry byte offsets, not text, so the parsed text has to be kept
 * beside the tree.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/syntax_tree.hpp"

#include <fmt/format.h>

#include <cstdlib>

extern "C" {
// The generated parsers are C code, so the declarations need C linkage for their names to match at
// link time.
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_elixir();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_haskell();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_json();
const TSLanguage* tree_sitter_julia();
const TSLanguage* tree_sitter_kotlin();
const TSLanguage* tree_sitter_lua();
const TSLanguage* tree_sitter_perl();
const TSLanguage* tree_sitter_php_only();
const TSLanguage* tree_sitter_powershell();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_r();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_sql();
const TSLanguage* tree_sitter_swift();
const TSLanguage* tree_sitter_toml();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_yaml();
}

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::syntax_tree {

using Language = ShellEmbeddedCodeLanguage;

// The name is passed with its length, so it need not end in a null character. A missing field
// comes back from the library as a null node and is turned into none here, which spares callers
// the null test.
std::optional<TSNode> field(TSNode node, std::string_view name) {
    const TSNode child = ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
    if (ts_node_is_null(child)) return std::nullopt;
    return child;
}

// Unnamed nodes, such as punctuation and keywords that a grammar spells as plain tokens, are left
// out.
std::vector<TSNode> named_children(TSNode node) {
    std::vector<TSNode> out;
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            const TSNode child = ts_tree_cursor_current_node(&cursor);
            if (ts_node_is_named(child)) out.push_back(child);
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    // The cursor owns memory that only this call releases, so a return added above it would leak.
    ts_tree_cursor_delete(&cursor);
    return out;
}

// The switch has no default, so a compiler can warn when a new language is not placed here; the
// return after it serves values outside the enumeration. Where languages share a grammar, as Vue
// and Html do, their trees have the same node kinds, and code that must tell them apart needs the
// language as well.
const TSLanguage* grammar(Language language) {
    switch (language) {
    case Language::Css: case Language::Scss: return tree_sitter_css();
    case Language::Html: case Language::Svelte: case Language::Astro: case Language::Vue: return tree_sitter_html();
    case Language::Json: case Language::Json5: return tree_sitter_json();
    case Language::Typescript: case Language::Javascript: case Language::Tsx: return tree_sitter_tsx();
    case Language::Yaml: return tree_sitter_yaml();
    case Language::Perl: return tree_sitter_perl();
    // Embedded PHP is mostly a program without its opening tag (php -r), which
    // the full grammar would take as template text.
    case Language::Php: return tree_sitter_php_only();
    case Language::Python: return tree_sitter_python();
    case Language::Ruby: return tree_sitter_ruby();
    case Language::Rust: return tree_sitter_rust();
    case Language::Swift: return tree_sitter_swift();
    case Language::Kotlin: return tree_sitter_kotlin();
    case Language::Go: return tree_sitter_go();
    case Language::Java: return tree_sitter_java();
    case Language::C: return tree_sitter_c();
    case Language::Cpp: return tree_sitter_cpp();
    case Language::Csharp: return tree_sitter_c_sharp();
    case Language::Sql: return tree_sitter_sql();
    case Language::Toml: return tree_sitter_toml();
    case Language::Lua: return tree_sitter_lua();
    case Language::R: return tree_sitter_r();
    case Language::Julia: return tree_sitter_julia();
    case Language::Haskell: return tree_sitter_haskell();
    case Language::Elixir: return tree_sitter_elixir();
    case Language::Bash: return tree_sitter_bash();
    case Language::Powershell: return tree_sitter_powershell();
    // No grammar with an ABI the runtime reads is published for GraphQL.
    case Language::Graphql:
    case Language::Awk: case Language::Markdown: case Language::Jq: case Language::Latex: case Language::Diff:
    case Language::Regex: case Language::Tailwind:
        return nullptr;
    }
    return nullptr;
}

Tree parse(std::string_view text, Language language) {
    const TSLanguage* lang = grammar(language);
    if (lang == nullptr) return nullptr;
    // The parser is freed on every return; the tree does not depend on it and stays valid.
    std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
    // A refusal means that the grammar's ABI does not fit the linked runtime, which no input text
    // can cause, hence the abort instead of an empty result.
    if (!ts_parser_set_language(parser.get(), lang)) {
        // Every grammar is checked against the runtime when the build is configured.
        fmt::print(stderr, "internal error: the tree-sitter runtime refuses the {} grammar\n", name(language));
        std::abort();
    }
    // The null argument stands for a previous tree, so the text is parsed from scratch. Malformed
    // code still gives a tree, with error nodes in it, so a null result does not signal a syntax
    // error.
    return Tree(ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::syntax_tree
