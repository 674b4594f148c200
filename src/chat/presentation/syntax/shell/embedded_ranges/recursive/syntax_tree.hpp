// Small reads over tree-sitter syntax nodes, and the grammar that parses each
// embedded-code language.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/languages.hpp"

#include <tree_sitter/api.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::syntax_tree {

inline std::string_view kind(TSNode node) { return ts_node_type(node); }

inline ByteSpan span(TSNode node) { return {ts_node_start_byte(node), ts_node_end_byte(node)}; }

// The bytes of `document` that the node covers.
inline std::string_view text(TSNode node, std::string_view document) {
    const auto s = span(node);
    return document.substr(s.start, s.end - s.start);
}

std::optional<TSNode> field(TSNode node, std::string_view name);

// In document order; through a cursor, since indexing children one by one
// walks the sibling list again for each index.
std::vector<TSNode> named_children(TSNode node);

// The grammar of a language (languages that share one are parsed alike); none
// for the languages that have no grammar.
const TSLanguage* grammar(ShellEmbeddedCodeLanguage language);

struct TreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using Tree = std::unique_ptr<TSTree, TreeDeleter>;

// The whole text parsed with one parser, discarded afterwards; none when the
// language has no grammar or the parser gives no tree.
Tree parse(std::string_view text, ShellEmbeddedCodeLanguage language);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::syntax_tree
