// The text of a string literal with its escapes resolved, and how positions in
// it map back to the source.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

struct DecodedEmbeddedCode {
    std::string text;
    // Flat pairs (decoded offset, source offset), both in UTF-16 code units.
    std::vector<std::uint64_t> source_breaks;

    bool operator==(const DecodedEmbeddedCode&) const = default;
};

std::string to_json_text(const DecodedEmbeddedCode& decoded);
nlohmann::json to_json_value(const DecodedEmbeddedCode& decoded);
nlohmann::ordered_json to_ordered_json(const DecodedEmbeddedCode& decoded);

namespace decoding {

// The content of a literal (or one piece of it between interpolations) with
// C, JSON and JavaScript escapes resolved. None for a raw literal, a content
// without a backslash, or a decoded text that is empty or equal to the content.
std::optional<DecodedEmbeddedCode> decode_literal(std::string_view content, bool raw);

// Appends `c` to `text` and, for each UTF-16 unit it takes, the source offset
// it maps to: `source_end` (the offset past the source that produced it); a
// character beyond the basic plane first maps its leading unit to
// `source_start` + 1.
void append(std::string& text, std::vector<std::uint64_t>& offsets, char32_t c, std::uint64_t source_start,
            std::uint64_t source_end);

} // namespace decoding

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
