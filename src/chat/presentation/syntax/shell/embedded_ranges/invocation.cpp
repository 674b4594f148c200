/*
 * Skips what may stand before a command in a segment and returns the command word with the lexemes
 * after it. command_prefix_end does the skipping for both public lookups, which then treat env
 * specially: one looks through it to the command it starts, the other extracts the string it is
 * told to split. For a segment where env is given "-S", the first yields nothing, so the string
 * has to be scanned separately.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/invocation.hpp"

#include <array>
#include <string_view>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::invocation {

namespace {

bool is_prefix_redirection(const ShellLexeme& lexeme) {
    constexpr std::array<std::string_view, 6> kRedirections{"<", ">", ">>", "<<", "<<-", "<<<"};
    for (const auto op : kRedirections) {
        if (lexeme.is_operator(op)) return true;
    }
    return false;
}

// Options whose value is the next word; callers step over two lexemes for them. The joined long
// forms are in is_env_flag and count as one.
bool takes_env_argument(std::string_view value) {
    return value == "-u" || value == "-C" || value == "--unset" || value == "--chdir";
}

bool is_env_flag(std::string_view value) {
    return value == "-i" || value == "--ignore-environment" || value.starts_with("--unset=") ||
           value.starts_with("--chdir=");
}

bool word_at(std::span<const ShellLexeme> segment, std::size_t index) {
    return index < segment.size() && segment[index].is_word();
}

// The env word of a segment, when its command word is env.
std::optional<std::size_t> env_index(std::span<const ShellLexeme> segment) {
    // The prefix end may equal the segment length, so word_at has to check it before the lexeme is
    // read.
    const auto end = command_prefix_end(segment);
    if (!end || !word_at(segment, *end)) return std::nullopt;
    const auto& word = segment[*end];
    if (!word.value || !lexing::is_env_executable(*word.value)) return std::nullopt;
    return end;
}

} // namespace

std::optional<std::size_t> command_prefix_end(std::span<const ShellLexeme> segment) {
    std::size_t i = 0;
    while (i < segment.size()) {
        const auto& lexeme = segment[i];
        if (lexeme.is_word()) {
            // A control word counts only when plain, so a quoted "if" is a command name. The
            // dereference relies on plain words having a value.
            if (lexeme.is_assignment || (lexeme.plain && lexing::is_control_prefix(*lexeme.value))) {
                ++i;
                continue;
            }
            return i;
        }
        if (!is_prefix_redirection(lexeme) || !word_at(segment, i + 1)) return std::nullopt;
        // Steps over the operator and its target: in A=1 >out python the index goes from 0 to 1,
        // then to 3, the command word.
        i += 2;
    }
    return segment.size();
}

// The result points into the segment, so the lexemes must outlive it.
std::optional<Invocation> invocation_in_segment(std::span<const ShellLexeme> segment) {
    const auto end = command_prefix_end(segment);
    if (!end || !word_at(segment, *end)) return std::nullopt;
    const auto& command = segment[*end];
    if (!command.value || !lexing::is_env_executable(*command.value)) {
        return Invocation{&command, segment.subspan(*end + 1)};
    }
    std::size_t i = *end + 1;
    while (i < segment.size()) {
        const auto& lexeme = segment[i];
        if (!lexeme.is_word()) return std::nullopt;
        // Tested before the value, so an assignment whose value is unknown does not end the
        // search.
        if (lexeme.is_assignment) {
            ++i;
            continue;
        }
        if (!lexeme.value) return std::nullopt;
        const std::string_view value = *lexeme.value;
        if (lexing::is_assignment(value) || is_env_flag(value)) {
            ++i;
            continue;
        }
        if (takes_env_argument(value)) {
            if (!word_at(segment, i + 1)) return std::nullopt;
            i += 2;
            continue;
        }
        if (value == "-S" || value == "--split-string" || value.starts_with("--split-string=")) return std::nullopt;
        if (value == "--") {
            if (!word_at(segment, i + 1)) return std::nullopt;
            return Invocation{&segment[i + 1], segment.subspan(i + 2)};
        }
        // An unknown env option might own the next word, so the command cannot be located.
        if (!value.empty() && value[0] == '-') return std::nullopt;
        return Invocation{&lexeme, segment.subspan(i + 1)};
    }
    return std::nullopt;
}

std::optional<ByteSpan> env_split_string_in_segment(std::span<const ShellLexeme> segment) {
    const auto env = env_index(segment);
    if (!env || *env + 1 >= segment.size()) return std::nullopt;
    std::size_t i = *env + 1;
    while (i < segment.size()) {
        const auto& lexeme = segment[i];
        if (!lexeme.is_word()) return std::nullopt;
        if (lexeme.is_assignment) {
            ++i;
            continue;
        }
        if (!lexeme.value) return std::nullopt;
        const std::string_view value = *lexeme.value;
        if (value == "-S" || value == "--split-string") {
            // The string must be one quoted piece, because its content is returned as a span of
            // the source.
            if (!word_at(segment, i + 1) || !segment[i + 1].quoted_content) return std::nullopt;
            return segment[i + 1].quoted_content;
        }
        if (value.size() >= 15 && value.starts_with("--split-string=")) return std::nullopt;
        if (takes_env_argument(value)) {
            if (!word_at(segment, i + 1)) return std::nullopt;
            i += 2;
            continue;
        }
        if (lexing::is_assignment(value) || is_env_flag(value)) {
            ++i;
            continue;
        }
        // Any other word is the command env starts or an unknown option; a "-S" after it would not
        // be env's.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::invocation
