/*
 * Reads the words after `env` one at a time and reports where its options end, or which split
 * string replaces the command. A default-constructed result means opaque, so each early `return
 * {}` tells the caller that nothing can be concluded. A second function gathers the NAME=value
 * words of a command into a map. Both work on static text only: a word whose value is unknown
 * stops the option scan but is merely passed over by the map.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/environment_options.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/command_prefix.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::command_prefix::
    environment_options {
namespace {

using Kind = EnvOptionScan::Kind;

// The argument order matters: `name` is what was typed and `option` the full spelling, so `--ch`
// matches `--chdir`.
bool is_prefix_of(std::string_view name, std::string_view option) { return option.starts_with(name); }

// The split string in the word after the option.
EnvOptionScan split_string_in_word(Words words, std::size_t index) {
    // The option needs a value word. If there is none, or a redirection stands there, the scan is
    // opaque.
    if (index >= words.size() || words[index].redirection) return {};
    auto value = statically_resolved_word(words[index].text);
    if (!value) return {};
    return {Kind::SplitString, std::move(*value), words[index].offset, index + 1};
}

bool long_option_takes_argument(std::string_view name) {
    static constexpr std::array<std::string_view, 3> kWithArgument{"--argv0", "--chdir", "--unset"};
    return std::any_of(kWithArgument.begin(), kWithArgument.end(), [&](std::string_view option) {
        // The shortest entries have seven characters, so anything shorter is an abbreviation:
        // `--u` stands for `--unset`.
        return name == option || (name.size() < 7 && is_prefix_of(name, option));
    });
}

} // namespace

EnvOptionScan scan_env_options(Words words, std::size_t start) {
    std::size_t j = start;
    while (j < words.size()) {
        const auto& word = words[j];
        if (word.redirection) return {};
        const auto value = statically_resolved_word(word.text);
        if (!value) return {};
        // A lone dash is an option to env (the same as `-i`), not the program, so the scan goes on
        // behind it.
        if (*value == "-") {
            ++j;
            continue;
        }
        if (*value == "--") return {Kind::Continue, {}, 0, j + 1};
        const std::string_view text = *value;
        const auto equals = text.find('=');
        const auto name = text.substr(0, equals);
        if (name.size() >= 3 && (is_prefix_of(name, "--help") || is_prefix_of(name, "--version"))) return {};
        // The lower bound of three keeps a bare `--` from counting as an abbreviation; `--s` is
        // enough.
        if (name.size() >= 3 && name.size() <= 14 && is_prefix_of(name, "--split-string")) {
            if (equals != std::string_view::npos) {
                return {Kind::SplitString, std::string(text.substr(equals + 1)), word.offset, j + 1};
            }
            return split_string_in_word(words, j + 1);
        }
        // The first word without a dash ends the options. It may still be an assignment, which the
        // caller has to skip.
        if (!text.starts_with('-')) return {Kind::Continue, {}, 0, j};
        if (text.starts_with("--")) {
            j += equals == std::string_view::npos && long_option_takes_argument(name) ? 2 : 1;
            continue;
        }
        std::size_t consumed = 1;
        // Letters are read as a cluster. In `-iu NAME` the `u` comes last and takes the next word,
        // so two words are consumed; in `-uNAME` the rest is its value and one is.
        for (std::size_t k = 1; k < text.size(); ++k) {
            const char letter = text[k];
            const bool last = k + 1 == text.size();
            if (letter == 'S') {
                if (!last) return {Kind::SplitString, std::string(text.substr(k + 1)), word.offset, j + 1};
                return split_string_in_word(words, j + 1);
            }
            if (letter == 'C' || letter == 'a' || letter == 'u') {
                if (last) consumed = 2;
                break;
            }
        }
        j += consumed;
    }
    // `next` can lie one past the end when the last option lacks its argument, so compare it with
    // the size before indexing.
    return {Kind::Continue, {}, 0, j};
}

std::map<std::string, std::string> scalar_environment_values(Words words, std::size_t end) {
    std::map<std::string, std::string> values;
    for (std::size_t k = 0; k < std::min(end, words.size()); ++k) {
        const auto literal = input::syntax::literal_shell_word(words[k].text);
        if (!literal) continue;
        // The first `=` splits the word, so `A=b=c` assigns `b=c` to A.
        const auto equals = literal->find('=');
        if (equals == std::string::npos) continue;
        auto name = literal->substr(0, equals);
        if (!input::syntax::is_shell_identifier(name)) continue;
        values.insert_or_assign(std::move(name), literal->substr(equals + 1));
    }
    return values;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::command_prefix::environment_options
