// Which language the text of a string literal is written in: from where the
// literal stands (a key, a call, a file the code is written to) first and from
// its content last; and which language a file name stands for.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/recursive/languages.hpp"

#include <tree_sitter/api.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::inference {

// Variable name to the language of the file (or code) it stands for.
using Bindings = std::map<std::string, ShellEmbeddedCodeLanguage, std::less<>>;

// A node with its ancestors: the root first, the node itself last. The walk
// keeps them, since asking the runtime for a parent walks down from the root.
using NodePath = std::span<const TSNode>;

// The language of a file name; none for text that cannot be one file name.
std::optional<ShellEmbeddedCodeLanguage> path_language(std::string_view text);

// The language of the file a string literal names.
std::optional<ShellEmbeddedCodeLanguage> literal_path(TSNode node, std::string_view document);


// The surroundings of a literal are looked for at most this many ancestors
// up: every literal of a deep tree walking to the root made the walk cost
// the tree's depth times its literals.
inline constexpr std::size_t kMaxContextAncestors = 32;

// What one walk over a tree learns about its nodes once, for all the literals
// below them: a wide object's or call's entries are then read once, not once
// per literal among them. Keyed by node; valid for one tree only.
struct ContextMemo {
    // An object's "path" entry: the language of the file it names, if any.
    std::unordered_map<const void*, std::optional<ShellEmbeddedCodeLanguage>> path_entries;
    // A call's first argument: the language of the file it names, if any.
    std::unordered_map<const void*, std::optional<ShellEmbeddedCodeLanguage>> first_arguments;
    // The language of each expression (and of each part of one) asked for so
    // far, as the bindings were when it was first asked: the value of an
    // assignment holds the assignments nested in it, and asking each of them
    // for its whole value again made a chain or a nest of them cost its size
    // squared.
    std::unordered_map<const void*, std::optional<ShellEmbeddedCodeLanguage>> expressions;
};

// The language an expression stands for: a literal file name, a bound
// variable, or the one language all its parts agree on. `memo`, when given,
// belongs to the walk over the expression's tree.
std::optional<ShellEmbeddedCodeLanguage> expression_language(TSNode node, std::string_view document,
                                                             const Bindings& bindings, ContextMemo* memo = nullptr);

// `code` is the literal's content, decoded when it had escapes. `memo`, when
// given, belongs to the walk over the literal's tree.
std::optional<ShellEmbeddedCodeLanguage> language_for_literal(NodePath literal, std::string_view document,
                                                              std::string_view code,
                                                              ShellEmbeddedCodeLanguage document_language,
                                                              const Bindings& bindings, ContextMemo* memo = nullptr);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::inference
