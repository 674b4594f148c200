// Alternatives written the way the tests' tables hold them: one bracketed
// piece list per alternative, such as "[Home, Literal(/x)]".
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"

#include <string>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {

// Only a literal shows its text, so an empty one reads `Literal()` and stays distinct from an
// alternative without pieces, which the overload below writes as `[]`.
inline std::string describe(const Piece& piece) {
    switch (piece.kind) {
        case PieceKind::Literal: return "Literal(" + piece.text + ")";
        case PieceKind::Home: return "Home";
        case PieceKind::Dynamic: return "Dynamic";
        case PieceKind::Glob: return "Glob";
        case PieceKind::NonEmptyDynamic: return "NonEmptyDynamic";
        case PieceKind::PossibleHome: return "PossibleHome";
    }
    // Reached only by a kind outside the cases above; it keeps the function from ending without a
    // return value.
    return "?";
}

inline std::vector<std::string> describe(const std::vector<Alternative>& alternatives) {
    std::vector<std::string> out;
    for (const auto& alternative : alternatives) {
        std::string text = "[";
        for (const auto& piece : alternative) {
            // A size above 1 means a piece already follows the opening bracket, which holds
            // because no piece is described by an empty string.
            if (text.size() > 1) text += ", ";
            text += describe(piece);
        }
        out.push_back(text + "]");
    }
    return out;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
