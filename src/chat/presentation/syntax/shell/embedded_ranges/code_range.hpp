// One piece of code located inside a shell command (or inside another piece of
// code), in UTF-16 offsets of the text it was found in, with the pieces nested
// inside it; and the steps the scanner uses to build and move such ranges.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/recursive/decoding.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/languages.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges {

using recursive::DecodedEmbeddedCode;
using recursive::ShellEmbeddedCodeLanguage;

struct ShellEmbeddedCodeRange {
    std::uint64_t start_utf16 = 0;
    std::uint64_t end_utf16 = 0;
    ShellEmbeddedCodeLanguage language = ShellEmbeddedCodeLanguage::Bash;
    // Offsets relative to this range's own text (its decoded text when decoded).
    std::vector<ShellEmbeddedCodeRange> children;
    std::optional<DecodedEmbeddedCode> decoded;

    bool operator==(const ShellEmbeddedCodeRange&) const = default;
};

// A byte range [start, end) of a text, on character boundaries.
struct ByteSpan {
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const ByteSpan&) const = default;
};

using LanguageSpan = std::pair<ByteSpan, ShellEmbeddedCodeLanguage>;

// Each span becomes a range through `utf16_table` (utf16_offsets_by_byte of
// `text`), without children or decoding. A span end that is not a character
// boundary is a fault of the scanner and stops the program.
std::vector<ShellEmbeddedCodeRange> ranges_from_spans(std::string_view text, std::span<const std::size_t> utf16_table,
                                                      std::span<const LanguageSpan> spans);

// Every span paired with one language, in list order.
std::vector<LanguageSpan> with_language(std::span<const ByteSpan> spans, ShellEmbeddedCodeLanguage language);

// Moves ranges found in a nested text into the enclosing text's coordinates:
// top-level offsets only, since children are relative to their parent.
void shift_ranges(std::vector<ShellEmbeddedCodeRange>& ranges, std::uint64_t by);

// By start, ascending; ranges with equal starts keep no defined order.
void sort_ranges(std::vector<ShellEmbeddedCodeRange>& ranges);

// All five members always: "children" an array, "decoded" null when absent.
std::string to_json_text(const ShellEmbeddedCodeRange& range);
nlohmann::json to_json_value(const ShellEmbeddedCodeRange& range);
nlohmann::ordered_json to_ordered_json(const ShellEmbeddedCodeRange& range);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges
