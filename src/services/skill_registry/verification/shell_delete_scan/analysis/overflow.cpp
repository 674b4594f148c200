/*
 * Looks for a forced, recursive delete of a broad root by words alone, without following any
 * nesting. The text is first cut into words and separators with the quotes taken off; then each
 * word that names rm starts a walk over its arguments up to the next separator. Openings of
 * substitutions, backquotes and parentheses are separators too, so a command inside them gets a
 * run of its own and nothing has to be balanced.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/overflow.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/broad_target.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/operands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/quoted_text.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::overflow {
namespace {

using Kind = ConservativeLexeme::Kind;

// Quote marks are dropped without tracking pairs, so a quoted script is cut like plain text: `sh
// -c "rm -rf /"` gives the words sh, -c, rm, -rf and /.
std::vector<ConservativeLexeme> conservative_lexemes(std::string_view text) {
    std::vector<ConservativeLexeme> lexemes;
    std::string word;
    const auto end_word = [&] {
        if (!word.empty()) lexemes.push_back({Kind::Word, std::move(word)});
        // A moved-from string has no specified value; the clear is what makes the next word start
        // empty.
        word.clear();
    };
    const auto separate = [&] {
        end_word();
        lexemes.push_back({Kind::Separator, {}});
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '$' && next == '\'') {
            if (const auto close = input::syntax::ansi_c_quote_end(text, i)) {
                if (auto decoded = expansion::decode_ansi_c_body(text.substr(i + 2, *close - i - 2))) word += *decoded;
                i = *close + 1;
            } else {
                // Without a closing quote only the opener is skipped, and the rest is read as
                // ordinary text.
                i += 2;
            }
        } else if (c == '$' && next == '"') {
            ++i;
        } else if ((c == '$' || c == '<' || c == '>') && next == '(') {
            separate();
            i += 2;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) break;
            // A backslash before a line feed continues the line, so both vanish and the two halves
            // of a word join.
            if (next != '\n') word += next;
            i += 2;
        } else if (c == '"' || c == '\'') {
            ++i;
        } else if (c == '\t' || c == '\f' || c == '\r' || c == ' ' || c == '<' || c == '>') {
            // Redirection signs end the word but not the command, so operands behind a redirection
            // still belong to the same rm.
            end_word();
            ++i;
        } else if (c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '`' || c == '|') {
            separate();
            ++i;
        } else {
            word += c;
            ++i;
        }
    }
    end_word();
    return lexemes;
}

// "/bin/rm" matches and "farm" does not.
bool names_rm(std::string_view word) { return word == "rm" || (word.size() > 2 && word.ends_with("/rm")); }

} // namespace

bool conservatively_contains_broad_recursive_delete(std::string_view text) {
    const auto lexemes = conservative_lexemes(text);
    for (std::size_t k = 0; k < lexemes.size(); ++k) {
        if (lexemes[k].kind != Kind::Word || !names_rm(lexemes[k].text)) continue;
        bool recursive = false;
        bool force = false;
        bool broad = false;
        // No end-of-options marker here: every later word is read as an option or an operand.
        for (std::size_t a = k + 1; a < lexemes.size() && lexemes[a].kind == Kind::Word; ++a) {
            const auto& argument = lexemes[a].text;
            if (!rm_command::operands::apply_option(argument, recursive, force) &&
                broad_target::word_is_broad_root_target(argument)) {
                broad = true;
            }
            // Tested after each argument because the three facts may come in any order, as in `rm
            // / -r -f`.
            if (recursive && force && broad) return true;
        }
    }
    return false;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::overflow
