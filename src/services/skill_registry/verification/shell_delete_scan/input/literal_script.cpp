/*
 * Extracts the shell text that a command passes on to be run, when it can be read from the
 * command's words. statically_literal_scripts locates the executable and picks a reader by its
 * name: the -c argument of a shell, the joined arguments of eval, or the -exec commands of find.
 * Each script carries the offset of its first word, which the delete scan adds to what it finds
 * inside. An empty result means that no such text could be read.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/literal_script.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/command_prefix.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/operands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::literal_script {
namespace {

using analysis::rm_command::command_prefix::command_basename;

// Accepts a bare name or a path ending in it, so bash and /bin/bash match but mybash does not. The
// size test keeps the index of the preceding byte in range.
bool is_shell(std::string_view executable) {
    static constexpr std::array<std::string_view, 5> kShells{"sh", "bash", "zsh", "dash", "ksh"};
    for (const auto shell : kShells) {
        if (executable == shell) return true;
        if (executable.size() > shell.size() && executable.ends_with(shell) &&
            executable[executable.size() - shell.size() - 1] == '/') {
            return true;
        }
    }
    return false;
}

// Walks the options after the shell's name until one contains c, whose script is the next word.
// `letters` holds the option letters that take a value; in bash -eo pipefail -c x, the o ends its
// word, so pipefail is skipped with it and -c is still found.
std::vector<LiteralScript> shell_script(Words words, std::size_t index, std::string_view executable) {
    const auto name = command_basename(executable);
    const bool sh_or_bash = name == "sh" || name == "bash";
    const std::string_view letters = sh_or_bash ? "Oo" : name == "ksh" ? "Ro" : "o";
    std::size_t k = index + 1;
    while (k < words.size()) {
        const auto value = syntax::literal_shell_word(words[k].text);
        // A run-time word, an end-of-options mark or a first operand ends the search, since a
        // later -c would not be an option of the shell. Past this test the option has at least two
        // bytes, so option[1] is valid.
        if (!value || value->empty() || *value == "-" || *value == "+" || *value == "--" ||
            (value->front() != '-' && value->front() != '+')) {
            return {};
        }
        const std::string_view option = *value;
        if (option[0] == '-' && option[1] != '-') {
            for (const char letter : option.substr(1)) {
                if (letter == 'c') {
                    if (k + 1 >= words.size()) return {};
                    auto script = syntax::literal_shell_word(words[k + 1].text);
                    if (!script) return {};
                    return {LiteralScript{words[k + 1].offset, std::move(*script)}};
                }
                // The rest of the word is this letter's value, so the c in -oc does not announce a
                // script.
                if (letters.find(letter) != std::string_view::npos) break;
            }
        }
        if (sh_or_bash && (option == "--init-file" || option == "--rcfile")) {
            k += 2;
        } else if (option[1] != '-' && option.find_first_of(letters, 1) == option.size() - 1) {
            k += 2;
        } else {
            ++k;
        }
    }
    return {};
}

// Joins the decoded arguments with single spaces, as eval does: eval rm '-rf' / gives rm -rf /
// with the offset of the first argument as its base.
std::vector<LiteralScript> eval_script(Words words, std::size_t start) {
    if (start < words.size() && syntax::literal_shell_word(words[start].text) == "--") ++start;
    std::optional<LiteralScript> script;
    for (std::size_t k = start; k < words.size(); ++k) {
        // A redirection target of eval is no word of its script.
        if (words[k].redirection) continue;
        const auto value = syntax::literal_shell_word(words[k].text);
        // One run-time argument discards the whole script. Redirections are passed over before
        // this test, so a run-time target does not have that effect.
        if (!value) return {};
        if (!script) {
            script = LiteralScript{words[k].offset, *value};
        } else {
            script->script += ' ' + *value;
        }
    }
    if (!script) return {};
    return {std::move(*script)};
}

// Compares the expanded value, so the semicolon matches whether it is written \; or in quotes.
// Alternatives with run-time parts are not counted.
bool single_possible_word(const ShellWord& word, std::string_view expected) {
    const auto words = expansion::possible_literal_words(word.text);
    return words.size() == 1 && words.front() == expected;
}

} // namespace

std::vector<LiteralScript> statically_literal_scripts(Words words) {
    const auto index = analysis::rm_command::operands::explicit_executable_index(words);
    if (!index) return {};
    const auto executable = syntax::literal_shell_word(words[*index].text);
    if (!executable) return {};
    if (is_shell(*executable)) return shell_script(words, *index, *executable);
    if (command_basename(*executable) == "eval") return eval_script(words, *index + 1);
    if (*executable == "builtin") {
        auto next = *index + 1;
        if (next < words.size() && syntax::literal_shell_word(words[next].text) == "--") ++next;
        if (next < words.size() && syntax::literal_shell_word(words[next].text) == "eval") {
            return eval_script(words, next + 1);
        }
        return {};
    }
    if (command_basename(*executable) == "find") return find_exec_scripts(words, *index);
    return {};
}

std::vector<LiteralScript> find_exec_scripts(Words words, std::size_t executable) {
    std::vector<LiteralScript> scripts;
    std::size_t k = executable + 1;
    while (k < words.size()) {
        const auto value = syntax::literal_shell_word(words[k].text);
        // A run-time word has no value and compares unequal to both names, so it is passed over.
        if (value != "-exec" && value != "-execdir") {
            ++k;
            continue;
        }
        const auto start = k + 1;
        std::optional<std::size_t> terminator;
        for (auto t = start; t < words.size() && !terminator; ++t) {
            // A + ends the command just when it directly follows {}, as find requires; elsewhere
            // it is an ordinary argument, as in -exec echo + \;.
            if (single_possible_word(words[t], ";") ||
                (t > start && single_possible_word(words[t], "+") && single_possible_word(words[t - 1], "{}"))) {
                terminator = t;
            }
        }
        // Without a terminator the rest is not read as a command, but scripts already collected
        // are still returned.
        if (!terminator) break;
        if (*terminator > start) {
            // The raw words are joined, not their decoded values, because the result is split into
            // words again. Decoding sh -c 'rm -rf /' first would leave rm alone as the argument of
            // -c.
            LiteralScript script{words[start].offset, words[start].text};
            for (auto t = start + 1; t < *terminator; ++t) script.script += ' ' + words[t].text;
            scripts.push_back(std::move(script));
        }
        // The search resumes after the terminator, so one find can yield several scripts.
        k = *terminator + 1;
    }
    return scripts;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::literal_script
