// Symbolic expansion of one raw shell word: the values it can take, each an
// ordered list of pieces that are known text or markers for run-time text.
// Nothing is run and no environment is read; only HOME and CODEX_HOME have a
// known meaning (the home directory). Where the analysis cannot be exact it
// leans towards a possible home directory: unanalysable parts set
// `uncertain`, and an uncertain word that visibly mentions the home directory
// collapses to a single PossibleHome.
//
// The scanner itself is in scanner.hpp (scanner::parse), ${...} in
// parameter_expansion.hpp and brace lists in brace_expansion.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {

// A parse or parameter expansion deeper than this gives a bounded answer.
inline constexpr std::size_t kMaxExpansionDepth = 32;
// Alternatives per combination, brace branches, alternatives collected from
// one brace list, and words of ordered_brace_expansion_words.
inline constexpr std::size_t kMaxAlternatives = 64;

enum class PieceKind {
    Literal,  // known text (possibly empty: '' appends one)
    Home,  // the home directory: $HOME, $CODEX_HOME, their ${...} forms, a leading ~
    Dynamic,  // unknown run-time text, possibly empty, not derived from the home directory
    Glob,  // *, ?, a bracket expression or an extended glob group
    NonEmptyDynamic,  // unknown run-time text that is never empty
    PossibleHome,  // run-time text that may be, or may contain, the home directory
};

struct Piece {
    PieceKind kind = PieceKind::Literal;
    std::string text;  // Literal only

    static Piece literal(std::string text) { return {PieceKind::Literal, std::move(text)}; }
    static Piece home() { return {PieceKind::Home, {}}; }
    static Piece dynamic() { return {PieceKind::Dynamic, {}}; }
    static Piece glob() { return {PieceKind::Glob, {}}; }
    static Piece non_empty_dynamic() { return {PieceKind::NonEmptyDynamic, {}}; }
    static Piece possible_home() { return {PieceKind::PossibleHome, {}}; }

    bool is_literal() const { return kind == PieceKind::Literal; }
    // Home or PossibleHome.
    bool may_be_home() const { return kind == PieceKind::Home || kind == PieceKind::PossibleHome; }

    bool operator==(const Piece&) const = default;
};

// One possible value: the concatenation of its pieces. Never holds two
// adjacent Literals; empty means the empty value.
using Alternative = std::vector<Piece>;

struct ExpandedWord {
    std::vector<Alternative> alternatives;
    bool uncertain = false;  // some part of the word is beyond exact static analysis

    bool operator==(const ExpandedWord&) const = default;
};

// Appends `piece` to every alternative, merging a Literal into a trailing one.
void append_piece(std::vector<Alternative>& alternatives, const Piece& piece);

// Every left alternative followed by every right alternative, in order. A 65th
// result collapses the whole to one PossibleHome alternative, uncertain.
ExpandedWord combine_alternatives(std::vector<Alternative> left, std::vector<Alternative> right);

// The piece a $(...) or backquoted substitution stands for, from its script:
// a static printf's output as a Literal, otherwise PossibleHome or Dynamic
// depending on whether any word of the script may name the home directory.
Piece command_substitution_piece(std::string_view script, std::size_t depth);

// Whether the word, with single-quoted and escaped parts removed, mentions
// $HOME, $CODEX_HOME or their ${...} forms, or starts with a tilde.
bool raw_has_active_home_marker(std::string_view raw);

// The fully known values of the word (alternatives made only of Literals),
// in order; the others are dropped.
std::vector<std::string> possible_literal_words(std::string_view raw);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
