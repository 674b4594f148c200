/*
 * Works out what a lone printf would print. The script is split into commands, the words of its
 * one command are decoded to plain values, the format is cut into pieces, and the pieces are
 * replayed over the arguments. A step that meets something it cannot evaluate returns early, with
 * NotStatic until printf is recognised and with Unsupported after that.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/command_output.hpp"

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input {
namespace {

// A piece of a printf format: literal text, or a %s conversion (no text).
struct PrintfPiece {
    bool argument = false;
    std::string text;
};

// Absent for a lone % at the end and for any conversion but %s and %%, so %5s is refused too. The
// format a%s%% becomes the text a, an argument, and the text %.
std::optional<std::vector<PrintfPiece>> split_format(std::string_view format) {
    std::vector<PrintfPiece> pieces;
    std::size_t pos = 0;
    while (pos < format.size()) {
        if (format[pos] != '%') {
            const auto next = format.find('%', pos);
            const std::size_t end = next == std::string_view::npos ? format.size() : next;
            pieces.push_back(PrintfPiece{false, std::string(format.substr(pos, end - pos))});
            pos = end;
            continue;
        }
        if (pos + 1 >= format.size()) return std::nullopt;
        if (format[pos + 1] == 's') {
            pieces.push_back(PrintfPiece{true, {}});
        } else if (format[pos + 1] == '%') {
            pieces.push_back(PrintfPiece{false, "%"});
        } else {
            return std::nullopt;
        }
        pos += 2;
    }
    return pieces;
}

} // namespace

SubstitutionOutput static_command_substitution_output(std::string_view script) {
    return static_command_substitution_output(syntax::shell_commands(script));
}

SubstitutionOutput static_command_substitution_output(const std::vector<syntax::ShellCommand>& commands) {
    // An empty script is refused here as well, so front() is valid. The command itself must hold
    // at least one word, since values.front() is read below.
    if (commands.size() != 1) return SubstitutionOutput::not_static();
    std::vector<std::string> values;
    for (const auto& word : commands.front()) {
        if (word.redirection) return SubstitutionOutput::not_static();
        auto value = syntax::literal_shell_word(word.text);
        if (!value) return SubstitutionOutput::not_static();
        values.push_back(std::move(*value));
    }
    const std::string_view program = values.front();
    // Requiring the slash accepts /usr/bin/printf but not a name such as sprintf.
    if (program != "printf" && !program.ends_with("/printf")) return SubstitutionOutput::not_static();
    std::size_t next = 1;
    if (next < values.size() && values[next] == "--") ++next;
    // A printf without a format counts as known, empty output.
    if (next == values.size()) return SubstitutionOutput::output({});

    const std::string_view format = values[next];
    if (format.find('\\') != std::string_view::npos) return SubstitutionOutput::unsupported();
    const auto pieces = split_format(format);
    if (!pieces) return SubstitutionOutput::unsupported();

    const std::size_t first_argument = next + 1;
    const std::size_t argument_count = values.size() - first_argument;
    std::size_t conversions = 0;
    // For the format %s=%s; and the arguments a b c there are 2 conversions and 3 arguments, so (3
    // + 2 - 1) / 2 = 2 rounds give a=b;c=; with nothing for the absent fourth argument. A format
    // without %s runs once, which also avoids a division by zero.
    for (const auto& piece : *pieces) conversions += piece.argument ? 1 : 0;
    // printf reuses the format until every argument is consumed.
    const std::size_t rounds =
        conversions == 0 ? 1 : std::max<std::size_t>(1, (argument_count + conversions - 1) / conversions);

    std::string output;
    std::size_t argument = first_argument;
    for (std::size_t round = 0; round < rounds; ++round) {
        for (const auto& piece : *pieces) {
            if (!piece.argument) {
                output += piece.text;
            } else if (argument < values.size()) {
                output += values[argument++];
            }
            // Testing after each piece stops the work as soon as the limit is passed, even in the
            // middle of a round.
            if (output.size() > kMaxStaticOutputBytes) return SubstitutionOutput::unsupported();
        }
    }
    while (output.ends_with('\n')) output.pop_back();
    return SubstitutionOutput::output(std::move(output));
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input
