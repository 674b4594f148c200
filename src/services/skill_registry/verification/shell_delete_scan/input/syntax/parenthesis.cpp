#include "services/skill_registry/verification/shell_delete_scan/input/syntax/parenthesis.hpp"

#include "services/skill_registry/verification/shell_delete_scan/input/heredoc.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"
#include "services/skill_registry/verification/shell_delete_scan/scan_deadline.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {
namespace {

// Reserved words after which the next word again starts a command, so that a
// "case" or "esac" there is recognised.
constexpr std::array<std::string_view, 10> kCommandPrefixKeywords = {
    "if", "then", "elif", "else", "while", "until", "do", "time", "coproc", "!"};
// Whether `c` is the first byte of "case", "esac" or a keyword above.
bool is_keyword_initial(char c) {
    switch (c) {
        case 'c': case 'e': case 't': case 'i': case 'w': case 'u': case 'd': case '!':
            return true;
        default:
            return false;
    }
}

// The state of one scan; `nesting` counts open parentheses, `case_depth` open
// case statements whose `)` after a pattern must not close the group.
struct ParenthesisScan {
    std::string_view text;
    std::size_t depth;
    std::size_t nesting = 1;
    std::size_t pos;
    std::size_t case_depth = 0;
    bool in_word = false;
    bool command_start = true;
    std::vector<PendingHeredoc> heredocs;
    // The plain "(" met so far that are still open, with the nesting they
    // opened, when the scan was then in the state a scan of their own would
    // start in: their ends are the ends such a scan finds, so the memo can
    // learn them from this one pass (a word of unclosed "*(" otherwise cost
    // a scan to its end for each). Such a scan would have queued only the
    // here-documents after its opener, which tells only at the next line.
    struct InnerOpener {
        std::size_t open;
        std::size_t nesting;
        std::size_t queued;  // here-documents queued before it
    };
    std::vector<InnerOpener> inner;
    NestedEndMemo* memo = nullptr;

    void settle_inner(std::size_t open, std::optional<std::size_t> end) {
        if (!memo->find(NestedKind::Parenthesis, text, open)) memo->remember(NestedKind::Parenthesis, text, open, end);
    }
    std::optional<std::size_t> unclosed() {
        if (memo) {
            for (const auto& opener : inner) settle_inner(opener.open, std::nullopt);
        }
        inner.clear();
        return std::nullopt;
    }

    // Line starts this scan went on from after skipping bodies, with the
    // nesting it had there: they end where this scan ends.
    struct Resumed {
        std::size_t pos;
        std::size_t nesting;
        std::size_t case_depth;
    };
    std::vector<Resumed> resumed;

    // At the line that starts the bodies: an opener met with bodies already
    // queued would read only the ones queued after it. When the first of
    // those runs to the end of the text, so does its scan; otherwise it goes
    // on from elsewhere than this one and is left to a scan of its own.
    void settle_openers_behind_bodies() {
        std::erase_if(inner, [this](const InnerOpener& opener) {
            if (opener.queued == 0) return false;
            if (opener.queued < heredocs.size() &&
                input::indexed_body_runs_to_end(text, pos, heredocs[opener.queued]) == true) {
                settle_inner(opener.open, std::nullopt);
            }
            return true;
        });
    }

    void skip_heredoc_bodies() {
        if (heredocs.empty()) return;
        if (memo) settle_openers_behind_bodies();
        pos = input::skip_heredoc_bodies(text, pos, heredocs);
        if (memo) resumed.push_back({pos, nesting, case_depth});
    }

    // At a line start with nothing queued, the rest of the scan is that of any
    // scan that stood there as this one does: its end, when one found it.
    std::optional<std::optional<std::size_t>> known_from_line_start() const {
        if (!memo) return std::nullopt;
        return memo->find_resumed(text, pos, nesting, case_depth);
    }

    void enter_word() {
        in_word = true;
        command_start = false;
    }

    // Handles a keyword at a command start; true when one was taken.
    bool take_keyword() {
        // Most command starts are no keyword; their first byte tells at once.
        if (!is_keyword_initial(text[pos])) return false;
        if (const auto end = shell_keyword_end(text, pos, "case")) {
            // A case pattern's ")" counts by the nesting: a scan from an
            // inner opener would read it otherwise.
            inner.clear();
            ++case_depth;
            enter_word();
            pos = *end;
            return true;
        }
        if (case_depth > 0) {
            if (const auto end = shell_keyword_end(text, pos, "esac")) {
                --case_depth;
                enter_word();
                pos = *end;
                return true;
            }
        }
        for (const auto keyword : kCommandPrefixKeywords) {
            if (const auto end = shell_keyword_end(text, pos, keyword)) {
                in_word = true;
                pos = *end;
                return true;
            }
        }
        return false;
    }

    std::optional<std::size_t> run() {
        const std::optional<std::size_t> end = scan();
        for (const auto& line : resumed) memo->remember_resumed(text, line.pos, line.nesting, line.case_depth, end);
        return end;
    }

    std::optional<std::size_t> scan() {
        // A scan given up at the deadline reads as unclosed: the verification
        // that set the deadline refuses the skill whatever the scan found.
        constexpr std::size_t kStepsBetweenDeadlineChecks = 4096;
        for (std::size_t steps = 0; pos < text.size(); ++steps) {
            if (steps % kStepsBetweenDeadlineChecks == 0 && ScanDeadline::passed()) return unclosed();
            const char c = text[pos];
            if (c == '#' && !in_word) {
                const auto newline = text.find('\n', pos);
                pos = newline == std::string_view::npos ? text.size() : newline + 1;
                skip_heredoc_bodies();
                in_word = false;
                command_start = true;
                if (const auto known = known_from_line_start()) return *known;
                continue;
            }
            if (!in_word && command_start && take_keyword()) continue;
            if (c == '<' && text.substr(pos).starts_with("<<<")) {
                pos += 3;
                in_word = false;
                command_start = true;
                continue;
            }
            if (c == '<' && text.substr(pos).starts_with("<<")) {
                if (auto parsed = parse_heredoc(text, pos, depth + 1)) {
                    heredocs.push_back(std::move(parsed->heredoc));
                    pos = parsed->end;
                    continue;
                }
            }
            switch (c) {
                case '"':
                case '\'':
                case '`': {
                    const auto end = c == '"'    ? double_quote_end(text, pos, depth + 1)
                                     : c == '\'' ? single_quote_end(text, pos)
                                                 : backtick_end(text, pos);
                    if (!end) return unclosed();
                    pos = *end + 1;
                    enter_word();
                    break;
                }
                case '\\':
                    if (pos + 1 < text.size() && text[pos + 1] != '\n') enter_word();
                    pos += 2;
                    break;
                case '&':
                case ';':
                case '<':
                case '>':
                case '|':
                    in_word = false;
                    command_start = true;
                    ++pos;
                    break;
                case ' ':
                case '\t':
                case '\r':
                    in_word = false;
                    ++pos;
                    break;
                case '\n':
                    in_word = false;
                    command_start = true;
                    ++pos;
                    skip_heredoc_bodies();
                    if (const auto known = known_from_line_start()) return *known;
                    break;
                case '(':
                    if (memo && case_depth == 0) inner.push_back({pos, nesting + 1, heredocs.size()});
                    ++nesting;
                    in_word = false;
                    command_start = true;
                    ++pos;
                    break;
                case ')':
                    if (case_depth > 0 && nesting == 1) {
                        // The end of a case pattern, not of the group.
                        in_word = false;
                        command_start = true;
                    } else {
                        if (!inner.empty() && inner.back().nesting == nesting) {
                            settle_inner(inner.back().open, pos);
                            inner.pop_back();
                        }
                        if (--nesting == 0) return pos;
                        in_word = false;
                        command_start = case_depth > 0 && nesting == 1;
                    }
                    ++pos;
                    break;
                default:
                    if (!in_word) command_start = false;
                    in_word = true;
                    if (c == '$' && pos + 1 < text.size() && (text[pos + 1] == '{' || text[pos + 1] == '(')) {
                        const auto end = text[pos + 1] == '{' ? shell_parameter_end(text, pos, depth + 1)
                                                              : shell_parenthesis_end(text, pos + 1, depth + 1);
                        if (!end) return unclosed();
                        pos = *end + 1;
                        enter_word();
                    } else {
                        ++pos;
                    }
            }
        }
        return unclosed();
    }
};

} // namespace

std::optional<std::size_t> shell_parenthesis_end(std::string_view text, std::size_t open, std::size_t depth) {
    return remembered_end(NestedKind::Parenthesis, text, open, [&]() -> std::optional<std::size_t> {
        if (depth > kMaxSyntaxDepth) return std::nullopt;
        ParenthesisScan scan{text, depth, 1, open + 1, 0, false, true, {}, {}, NestedEndMemo::covering(text), {}};
        return scan.run();
    });
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
