/*
 * Finds the program a command really runs, stepping through prefixes and wrappers, and, if that is
 * rm, sorts its brace-expanded arguments into options and operands. The operands are kept only
 * when both the recursive and the force flag turn up. Words that fail to expand make the command
 * count as deleting the root directory, whatever its options.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/operands.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/command_prefix.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/wrappers.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/brace_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"
#include "services/skill_registry/verification/shell_delete_scan/scan_deadline.hpp"

#include <string>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::operands {

std::optional<std::size_t> explicit_executable_index(Words words) {
    auto index = command_prefix::skip_command_prefix(words);
    while (index < words.size()) {
        // A redirection or a word without static text cannot be a known wrapper, so the walk stops
        // there and leaves the verdict to the caller.
        if (words[index].redirection) return index;
        const auto value = command_prefix::statically_resolved_word(words[index].text);
        if (!value) return index;
        const auto step = wrappers::wrapper_step(words, index, *value);
        switch (step.kind) {
        case wrappers::WrapperStep::Kind::NotWrapper: return index;
        case wrappers::WrapperStep::Kind::Opaque: return std::nullopt;
        // This break leaves the switch, not the loop, so wrappers can nest: in `sudo nice -n 5 rm`
        // the index goes 0, 1, 4, and word 4 is no wrapper.
        case wrappers::WrapperStep::Kind::Next: index = step.index; break;
        }
    }
    // A wrapper pointed past the last word, so there is no program to name.
    return std::nullopt;
}

RecursiveForceOperands recursive_force_operands(Words words) {
    RecursiveForceOperands result;
    const auto index = explicit_executable_index(words);
    if (!index) return result;
    const auto executable = command_prefix::executable_at(words, *index);
    if (!executable || command_prefix::command_basename(*executable) != "rm") return result;
    const auto offset = words[*index].offset;
    // Set before any option is read, so `rm file` yields an offset together with an empty operand
    // list.
    result.command_offset = offset;
    // Words the analysis cannot expand might delete anything.
    const auto conservative = [&] {
        // Overwrites the operands and skips the flag check at the end, since an unexpanded word
        // could also hold the missing options.
        result.operands = {ShellWord{"/", offset, false, false}};
        return result;
    };

    std::vector<ShellWord> arguments;
    const auto executable_words = expansion::ordered_brace_expansion_words(words[*index].text);
    if (!executable_words) return conservative();
    // Braces can hold the whole command: `{rm,-rf,dir}` expands to three words, and the last two
    // become arguments ahead of those that follow. They share the offset of the executable word.
    if (executable_words->size() >= 2) {
        const auto first = input::syntax::literal_shell_word(executable_words->front());
        if (first && command_prefix::command_basename(*first) == "rm") {
            for (std::size_t k = 1; k < executable_words->size(); ++k) {
                arguments.push_back(ShellWord{(*executable_words)[k], offset, false, false});
            }
        }
    }
    for (std::size_t k = *index + 1; k < words.size(); ++k) {
        // The verification's time ran out: what was found so far is all.
        if (ScanDeadline::passed()) return result;
        const auto& word = words[k];
        if (word.redirection) continue;
        // Expansion comes before option parsing so that `-{r,f}` is seen as `-r` and `-f`.
        auto expanded = expansion::ordered_brace_expansion_words(word.text);
        if (!expanded) return conservative();
        for (auto& text : *expanded) arguments.push_back(ShellWord{std::move(text), word.offset, false, word.heredoc_body});
    }

    bool recursive = false;
    bool force = false;
    // Only `--` closes the options. An operand does not, so the flags in `rm dir -rf` still count.
    bool options_open = true;
    for (auto& argument : arguments) {
        if (options_open) {
            const auto literal = input::syntax::literal_shell_word(argument.text);
            if (literal && *literal == "--") {
                options_open = false;
                continue;
            }
            if (literal && apply_option(*literal, recursive, force)) continue;
            // An argument that is not plainly an option may still turn into one when expanded. Its
            // possible values set the flags, yet it also stays an operand because it may name a
            // file.
            for (const auto& word : expansion::possible_literal_words(argument.text)) apply_option(word, recursive, force);
        }
        result.operands.push_back(std::move(argument));
    }
    if (!recursive || !force) result.operands.clear();
    return result;
}

bool apply_option(std::string_view argument, bool& recursive, bool& force) {
    // A lone `-` and an empty argument are operands, not options.
    if (argument.size() < 2) return false;
    if (argument.starts_with("--")) {
        // Abbreviations count from three characters on, so `--r` is recursive while `--` matches
        // nothing.
        if (argument.size() >= 3 && argument.size() <= 11 && std::string_view("--recursive").starts_with(argument)) {
            recursive = true;
        }
        if (argument.size() >= 3 && argument.size() <= 7 && std::string_view("--force").starts_with(argument)) {
            force = true;
        }
        // Other long options, such as `--verbose`, are options too: they set no flag but must not
        // end up among the operands.
        return true;
    }
    if (!argument.starts_with('-')) return false;
    for (const char c : argument.substr(1)) {
        if (c == 'r' || c == 'R') recursive = true;
        if (c == 'f') force = true;
    }
    return true;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::operands
