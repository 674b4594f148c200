/*
 * Reads the body of a ${...} as a name, an operator and an operand, and lists the values the
 * expansion can take. The operand goes back through the word scanner one level deeper, so nested
 * expansions are followed until the depth limit. The operator then decides whether the variable's
 * value, the operand's alternatives or both belong in the result. Home directory variables are
 * tracked through operators that may change their value.
 */
#include "services/skill_registry/verification/shell_delete_scan/expansion/parameter_expansion.hpp"

#include "services/skill_registry/verification/shell_delete_scan/expansion/scanner.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {
namespace {

namespace syntax = input::syntax;

// Two-byte operators are tried first so that ":-" is not read as ":".
constexpr std::array<std::string_view, 7> kLongOperators = {":-", ":=", ":?", ":+", "##", "%%", "//"};
// One byte is enough for the doubled forms not listed above: `^^` matches `^` and leaves the
// second `^` in the operand. A lone `:` is absent, so `${HOME:0:3}` has no operator here.
constexpr std::array<std::string_view, 10> kShortOperators = {"#", "%", "+", ",", "-", "/", "=", "?", "@", "^"};

ExpandedWord single(Piece piece, bool uncertain = false) { return {{{std::move(piece)}}, uncertain}; }

// The returned view points at the constant tables, not into `rest`; its size tells the caller
// where the operand starts.
std::optional<std::string_view> leading_operator(std::string_view rest) {
    for (const auto op : kLongOperators) {
        if (rest.starts_with(op)) return op;
    }
    for (const auto op : kShortOperators) {
        if (rest.starts_with(op)) return op;
    }
    return std::nullopt;
}

bool any_may_name_home(const std::vector<Alternative>& alternatives) {
    return std::any_of(alternatives.begin(), alternatives.end(), [](const Alternative& alternative) {
        return std::any_of(alternative.begin(), alternative.end(), [](const Piece& p) { return p.may_be_home(); });
    });
}

} // namespace

ExpandedWord parse_parameter_alternatives(std::string_view body, std::size_t depth) {
    // The uncertain mark matters here: it makes the scanner that asked look for a home marker in
    // its raw text instead of relying on the dynamic piece.
    if (depth > kMaxExpansionDepth) return single(Piece::dynamic(), true);
    if (body.empty()) return single(Piece::dynamic());
    if (body.front() == '#') {
        // ${#name} is a length, never empty.
        return single(syntax::is_shell_identifier(body.substr(1)) ? Piece::non_empty_dynamic() : Piece::dynamic());
    }
    if (!syntax::is_identifier_start(body.front())) return single(Piece::dynamic());

    std::size_t name_end = 1;
    while (name_end < body.size() && syntax::is_identifier_char(body[name_end])) ++name_end;
    const std::string_view name = body.substr(0, name_end);
    const bool home = name == "HOME" || name == "CODEX_HOME";
    const std::string_view rest = body.substr(name_end);
    if (rest.empty()) return single(home ? Piece::home() : Piece::dynamic());

    const auto op = leading_operator(rest);
    if (!op) {
        // A substring offset, an array subscript and the like.
        return single(home ? Piece::possible_home() : Piece::dynamic());
    }
    const std::string_view operand = rest.substr(op->size());
    // The operand is parsed with default options, so a tilde at its start counts: `${X:-~}` gives
    // a dynamic piece, then home.
    auto parsed = scanner::parse(operand, depth + 1);

    // Uncertainty in the operand carries over whatever the operator, even where its alternatives
    // are not used.
    ExpandedWord result{{}, parsed.uncertain};
    if (*op == ":-" || *op == ":=" || *op == "-" || *op == "=") {
        result.alternatives.push_back({home ? Piece::home() : Piece::dynamic()});
        std::move(parsed.alternatives.begin(), parsed.alternatives.end(), std::back_inserter(result.alternatives));
    } else if (*op == ":+" || *op == "+") {
        // The empty alternative stands for an unset variable. A set one yields the operand and not
        // its own value, so `home` plays no part in this branch.
        result.alternatives.push_back({});
        std::move(parsed.alternatives.begin(), parsed.alternatives.end(), std::back_inserter(result.alternatives));
    } else if (*op == ":?" || *op == "?") {
        // The operand of `?` is an error message, not a value, so its alternatives stay out.
        result.alternatives.push_back({home ? Piece::home() : Piece::dynamic()});
    } else if (home && (*op == "#" || *op == "##") && operand == "*/") {
        // What is left after a leading part up to a slash is removed is no
        // longer the home directory itself.
        result.alternatives.push_back({Piece::non_empty_dynamic()});
    } else if (home || any_may_name_home(parsed.alternatives)) {
        // The remaining operators trim, replace or transform the value. The outcome may still be
        // the home directory, either because the variable held it or because the operand brings it
        // in, as in `${X/a/$HOME}`.
        result.alternatives.push_back({Piece::possible_home()});
    } else {
        result.alternatives.push_back({Piece::dynamic()});
    }
    return result;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
