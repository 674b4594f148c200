// A text parsed with its grammar, and the nodes tests ask about.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/recursive/strings.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/syntax_tree.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::testing {

// Parses a source when constructed and gives tests a way to reach nodes and read spans of it. The
// searches for a literal or a kind both go through path_to, a depth-first walk that returns the
// nodes from the root down to the match.
struct Parsed {
    std::string text;
    ShellEmbeddedCodeLanguage language;
    // Declared after text and language because members are initialised in this order, and parsing
    // reads the text member once source has been moved into it.
    syntax_tree::Tree tree;

    Parsed(std::string source, ShellEmbeddedCodeLanguage lang)
        : text(std::move(source)), language(lang), tree(syntax_tree::parse(text, lang)) {}

    TSNode root() const { return ts_tree_root_node(tree.get()); }

    // The path (root first) to the first node in document order that `accept`
    // takes; empty when none does.
    template <class Accept>
    std::vector<TSNode> path_to(Accept accept) const {
        struct Step {
            TSNode node;
            std::size_t depth;
        };
        std::vector<Step> pending{{root(), 0}};
        std::vector<TSNode> path;
        while (!pending.empty()) {
            const auto [node, depth] = pending.back();
            pending.pop_back();
            // Cuts the path back to this node's ancestors: a node of depth 1 popped after one of
            // depth 3 keeps only the root before it.
            path.resize(depth);
            path.push_back(node);
            if (accept(node)) return path;
            const auto children = syntax_tree::named_children(node);
            // Pushed last to first, so the stack gives back the first child first and the walk
            // keeps document order.
            for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back({*child, depth + 1});
        }
        return {};
    }

    // The outermost string literal whose text contains `marker`.
    std::vector<TSNode> literal_path(std::string_view marker) const {
        return path_to([&](TSNode node) {
            return strings::literal(node, text, name(language)) &&
                   syntax_tree::text(node, text).find(marker) != std::string_view::npos;
        });
    }

    std::optional<TSNode> first_of_kind(std::string_view kind) const {
        const auto path = path_to([&](TSNode node) { return syntax_tree::kind(node) == kind; });
        if (path.empty()) return std::nullopt;
        return path.back();
    }

    // The end is exclusive, and both offsets count bytes of text.
    std::string slice(ByteSpan span) const { return text.substr(span.start, span.end - span.start); }
};

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::testing
