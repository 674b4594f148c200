// The text of a string literal with its escapes resolved, and how positions in
// it map back to the source.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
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

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
