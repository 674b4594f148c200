// Which language the text of a string literal is written in: from where the
// literal stands (a key, a call, a file the code is written to) first and from
// its content last; and which language a file name stands for.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/recursive/languages.hpp"

#include <tree_sitter/api.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The language an expression stands for: a literal file name, a bound
// variable, or the one language all its parts agree on.
std::optional<ShellEmbeddedCodeLanguage> expression_language(TSNode node, std::string_view document,
                                                             const Bindings& bindings);

// `code` is the literal's content, decoded when it had escapes.
std::optional<ShellEmbeddedCodeLanguage> language_for_literal(NodePath literal, std::string_view document,
                                                              std::string_view code,
                                                              ShellEmbeddedCodeLanguage document_language,
                                                              const Bindings& bindings);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::inference
