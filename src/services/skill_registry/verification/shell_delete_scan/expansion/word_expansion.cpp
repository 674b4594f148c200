/*
 * Builds and combines the alternatives of a word and judges whether unreadable text or a command
 * substitution could name the home directory. The scanner adds single pieces and joins sets of
 * alternatives through these functions, and they call the scanner back for the words of a
 * substituted script. Where the alternatives grow past the limit or a script cannot be evaluated,
 * the answer falls back to a possible home, so doubt is kept instead of dropped. Words made of
 * literals alone can be read back as plain strings.
 */
#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"

#include "services/skill_registry/verification/shell_delete_scan/expansion/scanner.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/command_output.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <algorithm>
#include <array>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {
namespace {

// Neighbouring literals are merged, so two literal pieces do not stand side by side in an
// alternative built here. Other pieces stay separate.
void append_to(Alternative& alternative, const Piece& piece) {
    if (piece.is_literal() && !alternative.empty() && alternative.back().is_literal()) {
        alternative.back().text += piece.text;
    } else {
        alternative.push_back(piece);
    }
}

bool word_may_name_home(const ExpandedWord& word) {
    return std::any_of(word.alternatives.begin(), word.alternatives.end(), [](const Alternative& alternative) {
        return std::any_of(alternative.begin(), alternative.end(), [](const Piece& p) { return p.may_be_home(); });
    });
}

// The word as the shell would see it after quote removal, for the home
// markers that would still expand: single-quoted and escaped parts go.
std::string unquoted_text(std::string_view raw) {
    std::string out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const char c = raw[pos];
        if (c == '\'') {
            const auto close = input::syntax::single_quote_end(raw, pos);
            if (!close) break;
            pos = *close + 1;
        } else if (c == '\\') {
            if (pos + 1 >= raw.size()) break;
            pos += 2;
        } else {
            // The run is at least one byte long, since `c` is neither a quote nor a backslash, so
            // the loop moves forward. Double quotes are copied as they stand. For `a'$HOME'b` the
            // output is `ab`.
            const auto run_end = std::min(raw.find_first_of("'\\", pos), raw.size());
            out.append(raw.substr(pos, run_end - pos));
            pos = run_end;
        }
    }
    return out;
}

} // namespace

void append_piece(std::vector<Alternative>& alternatives, const Piece& piece) {
    for (auto& alternative : alternatives) append_to(alternative, piece);
}

ExpandedWord combine_alternatives(std::vector<Alternative> left, std::vector<Alternative> right) {
    ExpandedWord result;
    // Dividing the limit avoids a product that could overflow, and the test for an empty left side
    // avoids dividing by zero. With a limit of 10 and four on the left, 10 / 4 = 2: two on the
    // right pass with 8 results, three are refused because they would make 12.
    if (!left.empty() && right.size() > kMaxAlternatives / left.size()) return {{{Piece::possible_home()}}, true};
    if (right.size() == 1) {
        // The common case of one more piece of a word: each prefix grows in
        // place, since copying the word so far for every piece made a long
        // word of quoted parts cost its length squared.
        for (auto& prefix : left) {
            for (const auto& piece : right.front()) append_to(prefix, piece);
        }
        result.alternatives = std::move(left);
        return result;
    }
    // The left side is the outer loop, so the order of the word is kept: `a`, `b` with `c`, `d`
    // gives `ac`, `ad`, `bc`, `bd`. An empty right side leaves no alternatives.
    for (const auto& prefix : left) {
        for (const auto& suffix : right) {
            if (result.alternatives.size() == kMaxAlternatives) return {{{Piece::possible_home()}}, true};
            Alternative combined = prefix;
            for (const auto& piece : suffix) append_to(combined, piece);
            result.alternatives.push_back(std::move(combined));
        }
    }
    return result;
}

// Tries the most exact answer first: output known without running the script becomes a literal,
// and an unsupported script becomes a possible home. For the rest, the words of the script are
// searched for the home directory.
Piece command_substitution_piece(std::string_view script, std::size_t depth) {
    const auto commands = input::syntax::shell_commands(script);
    auto output = input::static_command_substitution_output(commands);
    if (output.kind == input::SubstitutionOutput::Kind::Output) return Piece::literal(std::move(output.text));
    if (output.kind == input::SubstitutionOutput::Kind::Unsupported) return Piece::possible_home();
    // Without this stop, a substitution nested in a substitution would go on calling the scanner.
    // The text test is broad on purpose of the fallback: it also matches `HOME` within a longer
    // name or inside quotes.
    if (depth >= kMaxExpansionDepth) {
        // Too deep to expand the script's words: judge by its text alone.
        const bool mentions_home = script.find("HOME") != std::string_view::npos ||
                                   script.find('~') != std::string_view::npos;
        return mentions_home ? Piece::possible_home() : Piece::dynamic();
    }
    // One word that may name home is enough, whichever command it belongs to, because what the
    // script prints could be derived from it.
    for (const auto& command : commands) {
        for (const auto& word : command) {
            const auto expanded = scanner::parse(word.text, depth + 2);
            if (word_may_name_home(expanded) || (expanded.uncertain && raw_has_active_home_marker(word.text))) {
                return Piece::possible_home();
            }
        }
    }
    return Piece::dynamic();
}

// Works on the text left by unquoted_text, so `'$HOME'` and `\$HOME` do not count.
bool raw_has_active_home_marker(std::string_view raw) {
    const std::string text = unquoted_text(raw);
    constexpr std::array<std::string_view, 4> kMarkers = {"$HOME", "$CODEX_HOME", "${HOME", "${CODEX_HOME"};
    for (const auto marker : kMarkers) {
        // A match that turns out to be part of a longer name does not end the search: in
        // `$HOMEPATH/$HOME` the first hit is rejected and the second accepted.
        for (auto found = text.find(marker); found != std::string::npos; found = text.find(marker, found + 1)) {
            const std::size_t after = found + marker.size();
            // For the `${` markers the next character may be a closing brace or an operator, so
            // `${HOME}` and `${HOME:-x}` both match.
            if (after >= text.size() || !input::syntax::is_identifier_char(text[after])) return true;
        }
    }
    // A tilde counts only at the start of the text or right after an opening double quote, which
    // unquoted_text leaves in place.
    return text.starts_with('~') || text.starts_with("\"~");
}

std::vector<std::string> possible_literal_words(std::string_view raw) {
    std::vector<std::string> words;
    // The range binds to a member of the temporary result, which keeps the whole result alive for
    // the loop.
    for (const auto& alternative : scanner::parse(raw).alternatives) {
        // An alternative with any piece that is not literal is left out: `a{b,$X}` gives just
        // `ab`. An alternative without pieces passes the test and yields an empty word, so `''` is
        // not lost.
        if (!std::all_of(alternative.begin(), alternative.end(), [](const Piece& p) { return p.is_literal(); })) {
            continue;
        }
        std::string word;
        for (const auto& piece : alternative) word += piece.text;
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
