// Code nested in code: the regions of a text in a known language (string
// literals that hold code, script and style elements, Markdown fences), each
// with the regions nested in it in turn.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/inference.hpp"

#include <tree_sitter/api.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

// Regions nest at most this deep: a text inside the deepest gets no children,
// so that hostile nesting cannot exhaust the stack.
inline constexpr int kMaxNestingDepth = 8;
// A walk follows the file language of at most this many variables at a time,
// each with a name of at most kMaxBindingNameBytes (longer names are not
// followed).
inline constexpr std::size_t kMaxBindings = 256;
inline constexpr std::size_t kMaxBindingNameBytes = 128;

// In document order, UTF-16 offsets of `text`; empty for a text that has no
// grammar or that no parser reads.
std::vector<ShellEmbeddedCodeRange> embedded_regions(std::string_view text, ShellEmbeddedCodeLanguage language);

namespace documents {
// One range for the bytes [start, end) of `text` (character boundaries), with
// the regions of that slice as children.
ShellEmbeddedCodeRange region(std::string_view text, std::size_t start, std::size_t end,
                              ShellEmbeddedCodeLanguage language);
} // namespace documents

// Appends the regions below `root` of a tree parsed from `text`, keeping the
// variable bindings of each scope; `utf16_table` is utf16_offsets_by_byte of `text`.
void visit(TSNode root, std::string_view text, ShellEmbeddedCodeLanguage document_language,
           std::span<const std::size_t> utf16_table, inference::Bindings& bindings,
           std::vector<ShellEmbeddedCodeRange>& out);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
