/*
 * Walks a script once from left to right and turns it into lists of raw words, each with its
 * offset in the script. The splitter gathers ordinary words and redirection targets in two
 * separate lists, and push_command joins and flushes them at a control operator, parenthesis,
 * comment or newline. Here-documents declared on a line wait in a queue until its newline, because
 * their bodies only start after it. Words keep their quotes and backslashes, and a construct left
 * unclosed takes the rest of the text.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"

#include "services/skill_registry/verification/shell_delete_scan/input/heredoc.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/parenthesis.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {
namespace {

bool is_redirection_byte(char c) { return c == '<' || c == '>'; }

// NAME=, NAME+=, NAME[SUB]= or NAME[SUB]+=, after line continuations are
// removed: such a word followed by `(` starts an array assignment.
bool is_array_assignment_prefix(std::string_view raw) {
    std::string word;
    word.reserve(raw.size());
    for (std::size_t pos = 0; pos < raw.size(); ++pos) {
        if (raw[pos] == '\\' && pos + 1 < raw.size() && raw[pos + 1] == '\n') {
            ++pos;
            continue;
        }
        word.push_back(raw[pos]);
    }
    // `+=` is tested before `=` since it ends in `=` too; the other order would leave `a+` of
    // `a+=`, which is no identifier. For `a[1]+=` the target is `a[1]`, the bracket is at 1 and
    // the subscript is `1`.
    std::string_view target = word;
    if (target.ends_with("+=")) {
        target.remove_suffix(2);
    } else if (target.ends_with('=')) {
        target.remove_suffix(1);
    } else {
        return false;
    }
    if (is_shell_identifier(target)) return true;
    const auto bracket = target.find('[');
    if (bracket == std::string_view::npos || !target.ends_with(']')) return false;
    if (!is_shell_identifier(target.substr(0, bracket))) return false;
    const std::string_view subscript = target.substr(bracket + 1, target.size() - bracket - 2);
    return !subscript.empty() && subscript.find_first_of("]\n") == std::string_view::npos;
}

// Holds for the `2` of `2>log`. The caller asks only when the operator follows directly, so in
// `echo 2 >log` the 2 stays an argument.
bool is_descriptor_prefix(std::string_view word) {
    const auto value = literal_shell_word(word);
    if (value && std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    // {name}> lets the shell pick a descriptor and store it in `name`.
    return word.size() >= 3 && word.front() == '{' && word.back() == '}' &&
           is_shell_identifier(word.substr(1, word.size() - 2));
}

// Good for one run, since the result is moved out at the end. The text is held as a view and must
// outlive the splitter.
class CommandSplitter {
public:
    explicit CommandSplitter(std::string_view text) : text_(text) {}

    std::vector<ShellCommand> run() {
        std::size_t pos = 0;
        while (pos < text_.size()) {
            const char c = text_[pos];
            switch (c) {
                case ' ':
                case '\t':
                case '\r':
                    ++pos;
                    break;
                case '\n':
                    // The command is closed before the bodies are read, so that the command made
                    // of the bodies lands right after the one that declares them.
                    push_command();
                    ++pos;
                    if (!heredocs_.empty()) {
                        auto consumed = consume_heredocs(text_, pos, heredocs_);
                        pos = consumed.end;
                        if (!consumed.bodies.empty()) commands_.push_back(std::move(consumed.bodies));
                    }
                    break;
                // Reached only where a word could start, so the `#` of `a#b` stays in its word.
                // The newline is left for the next turn, which reads the here-documents still
                // queued.
                case '#': {
                    push_command();
                    const auto newline = text_.find('\n', pos);
                    pos = newline == std::string_view::npos ? text_.size() : newline;
                    break;
                }
                case '&':
                case '(':
                case ')':
                case ';':
                case '|': {
                    // Commands in a subshell or behind a pipe come out as plain neighbours: `(rm
                    // a)|cat` gives `rm a` and `cat`. Stretches without words add nothing, so `;;`
                    // leaves no empty command.
                    push_command();
                    const bool doubled = (c == '&' || c == '|') && pos + 1 < text_.size() && text_[pos + 1] == c;
                    pos += doubled ? 2 : 1;
                    break;
                }
                case '<':
                case '>':
                    pos = consume_redirection(pos);
                    break;
                default:
                    // Between words a line continuation is blank space; inside a word
                    // shell_word_end steps over it and the raw text keeps it.
                    if (c == '\\' && pos + 1 < text_.size() && text_[pos + 1] == '\n') {
                        pos += 2;
                    } else {
                        pos = consume_command_word(pos);
                    }
            }
        }
        push_command();
        return std::move(commands_);
    }

private:
    // Redirection targets go behind the other words wherever they stood: `>out rm x` becomes rm,
    // x, out, so a leading redirection does not displace `rm` from the front.
    void push_command() {
        std::move(redirections_.begin(), redirections_.end(), std::back_inserter(words_));
        redirections_.clear();
        if (!words_.empty()) {
            commands_.push_back(std::move(words_));
            // A moved-from vector has no guaranteed content; clearing it gives the next command an
            // empty start.
            words_.clear();
        }
    }

    std::size_t consume_command_word(std::size_t pos) {
        std::size_t end = shell_word_end(text_, pos);
        // Only a form feed gets here with an empty word: it ends words but has no case in run().
        // Stepping over it keeps the loop moving.
        if (end == pos) return pos + 1;
        const std::string_view word = text_.substr(pos, end - pos);
        const char next = end < text_.size() ? text_[end] : '\0';
        if (is_redirection_byte(next) && is_descriptor_prefix(word)) return end;
        if (next == '(' && is_array_assignment_prefix(word)) {
            // The parentheses and all between them join the word, so the elements of `a=(x y)` are
            // not split off as a command: the prefix ends at 2, the close is at 6 and the word
            // becomes all 7 bytes.
            const auto close = shell_parenthesis_end(text_, end, 0);
            end = close ? *close + 1 : text_.size();
        }
        words_.push_back(ShellWord{std::string(text_.substr(pos, end - pos)), pos, false, false});
        return end;
    }

    std::size_t consume_redirection(std::size_t pos) {
        if (text_[pos] == '<') {
            if (auto parsed = parse_heredoc(text_, pos)) {
                heredocs_.push_back(std::move(parsed->heredoc));
                return parsed->end;
            }
        }
        // Longer operators are tested first, or `<<<` would pass as `<<` and leave a `<` behind.
        // In `2>&1` the operator at 1 has size 2, so the target is the `1` at offset 3.
        const std::string_view rest = text_.substr(pos);
        std::size_t operator_size = 1;
        if (rest.starts_with("<<<") || rest.starts_with("<<-")) {
            operator_size = 3;
        } else if (rest.starts_with("<<") || rest.starts_with(">>") || rest.starts_with("<>") ||
                   rest.starts_with("<&") || rest.starts_with(">&") || rest.starts_with(">|")) {
            operator_size = 2;
        }
        std::size_t start = pos + operator_size;
        while (start < text_.size() && (text_[start] == ' ' || text_[start] == '\t')) ++start;
        if (start >= text_.size()) return text_.size();
        // The operator or newline is left unread for run(): a newline still has to release queued
        // here-documents, and the inside of `>(rm x)` still comes out as a command of its own.
        if (std::string_view("\n&();<>|").find(text_[start]) != std::string_view::npos) return start;
        const std::size_t end = shell_word_end(text_, start);
        // A carriage return or form feed after the operator ends an empty target.
        if (end == start) return start;
        redirections_.push_back(ShellWord{std::string(text_.substr(start, end - start)), start, true, false});
        return end;
    }

    std::string_view text_;
    std::vector<ShellCommand> commands_;
    ShellCommand words_;
    ShellCommand redirections_;
    std::vector<PendingHeredoc> heredocs_;
};

} // namespace

std::vector<ShellCommand> shell_commands(std::string_view script) { return CommandSplitter(script).run(); }

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
