/*
 * Locates code in other languages inside a shell command, and lists the words of a command that
 * may name files. A scan splits the command into segments, and each segment is resolved to the
 * program it runs. Its code is then sought in the program's arguments, on its standard input, or
 * in a here-document that is written to a file. The byte spans found become UTF-16 ranges of the
 * whole command, are sorted, and only then get their nested ranges.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/embedded_ranges.hpp"

#include "chat/presentation/syntax/shell/embedded_ranges/interpreters.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/invocation.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/populate_shell_children.hpp"
#include "chat/presentation/syntax/shell/language_hint.hpp"
#include "platform/text/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges {

namespace {

using interpreters::Invocation;
using Language = ShellEmbeddedCodeLanguage;
using Segment = std::span<const ShellLexeme>;

std::string_view after_last_separator(std::string_view value, std::string_view separators) {
    const auto separator = value.find_last_of(separators);
    return separator == std::string_view::npos ? value : value.substr(separator + 1);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `base`, or `base` followed by a digit and then only digits and dots.
bool versioned_name(std::string_view name, std::string_view base) {
    // "python3.11" matches the base "python", while "python-config" does not. "pythonw" fails as
    // well, since "w" is no digit, which is why the caller tries it as a base of its own.
    if (!name.starts_with(base)) return false;
    const std::string_view rest = name.substr(base.size());
    if (rest.empty()) return true;
    return is_ascii_digit(rest[0]) &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return is_ascii_digit(c) || c == '.'; });
}

std::optional<Language> interpreter_language(std::string_view executable) {
    // The directory goes first, then case, then the suffix: `C:\Tools\Python3.EXE` becomes
    // "python3" and counts as Python. Lowering the case before the suffix test is what lets ".EXE"
    // match.
    std::string name(after_last_separator(executable, "/\\"));
    for (auto& c : name) c = platform::text::ascii_lower(c);
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    if (versioned_name(name, "python") || versioned_name(name, "pythonw")) return Language::Python;
    if (name == "node" || name == "nodejs" || versioned_name(name, "node")) return Language::Javascript;
    if (versioned_name(name, "ruby")) return Language::Ruby;
    if (versioned_name(name, "perl")) return Language::Perl;
    if (name == "jq") return Language::Jq;
    if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") return Language::Awk;
    return std::nullopt;
}

// Output joined to a descriptor leaves no code worth showing.
bool has_descriptor_redirection(Segment segment) {
    return std::any_of(segment.begin(), segment.end(), [](const ShellLexeme& lexeme) {
        return lexeme.is_operator(lexing::kFdRedirection) || lexeme.is_operator(">&") || lexeme.is_operator("<&") ||
               lexeme.is_operator("&>");
    });
}

// The program a command reads on standard input, from its one input redirection.
std::optional<ByteSpan> stdin_payload(const ShellScan& scan, Segment segment) {
    const ShellLexeme* input = nullptr;
    std::size_t index = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto& lexeme = segment[i];
        if (lexeme.is_operator("<<-") || lexeme.is_operator("<<<") || lexeme.is_operator("<<") || lexeme.is_operator("<")) {
            // Several input redirections leave it open which one the program reads, so anything
            // but exactly one gives no result. A plain "<" is counted too, but has no payload, as
            // the file's content is not part of the command.
            ++count;
            input = &lexeme;
            index = i;
        }
    }
    if (count != 1) return std::nullopt;
    if (input->op == "<<" || input->op == "<<-") {
        // The body lies apart from its operator in the text, so it is found by the operator's
        // position. An unterminated document has no certain end and is refused.
        const HereDocument* document = scan.here_document_at(input->position());
        if (!document || !document->terminated) return std::nullopt;
        if (document->literal) return document->body;
        // With an unquoted delimiter the shell expands the body first. Only a body without "$",
        // backslash or backtick reaches the program just as it is written, so only that one can be
        // marked as its code.
        if (!document->quoted && document->verbatim) {
            const std::string_view body = scan.text.substr(document->body.start, document->body.end - document->body.start);
            if (body.find_first_of("$\\`") == std::string_view::npos) return document->body;
        }
        return std::nullopt;
    }
    if (input->op == "<<<") {
        // `<<< 'code'` yields the text between the quotes; a word without quoted content yields
        // nothing.
        if (index + 1 < segment.size() && segment[index + 1].is_word() && segment[index + 1].quoted_content) {
            return segment[index + 1].quoted_content;
        }
    }
    return std::nullopt;
}

bool non_empty(const ByteSpan& span) { return span.start < span.end; }

// The extension of a path's last component; none without a dot or with only a leading one.
std::optional<std::string_view> extension_of(std::string_view path) {
    const std::string_view name = after_last_separator(path, "/");
    const auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz" and ".profile" gives none. A name ending in a dot gives an empty
    // extension, which is not the same as none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// A here-document that cat or tee writes into files whose extension (or,
// without files, whose delimiter) names a language.
std::optional<std::pair<ByteSpan, Language>> document_payload(const ShellScan& scan, Segment segment,
                                                              const Invocation& invocation) {
    // Relies on the caller having checked that the executable's value is known.
    const std::string_view command = after_last_separator(*invocation.executable->value, "/");
    const bool cat = command == "cat";
    if (!cat && command != "tee") return std::nullopt;
    if (has_descriptor_redirection(segment)) return std::nullopt;
    const auto body = stdin_payload(scan, segment);
    if (!body || !non_empty(*body)) return std::nullopt;

    const std::size_t executable_start = invocation.executable->span.start;
    bool options = true;
    std::vector<std::string_view> targets;
    std::optional<std::string_view> delimiter;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto& lexeme = segment[i];
        if (lexeme.is_word()) {
            // Words up to and including the executable, such as assignments, are passed over by
            // position. A redirection in front of it, as in `>a.py cat <<X`, still counts, because
            // the operator branch below consumes its word.
            if (lexeme.span.start <= executable_start) continue;
            // A word whose value is unknown could be an option or another target, so the whole
            // segment is given up.
            if (!lexeme.value) return std::nullopt;
            const std::string_view value = *lexeme.value;
            if (options && value == "--") {
                options = false;
                continue;
            }
            if (cat) {
                // Any other operand would make cat read a further file, and its output would no
                // longer be the here-document alone.
                if (value == "-" || (options && value == "-u")) continue;
                return std::nullopt;
            }
            // The size test lets a lone "-" through as a target; having no extension, it leads to
            // no result further down.
            if (options && value.size() > 1 && value[0] == '-') {
                if (value == "-a" || value == "-i" || value == "--append" || value == "--ignore-interrupts") continue;
                return std::nullopt;
            }
            targets.push_back(value);
            continue;
        }
        if (i + 1 >= segment.size() || !segment[i + 1].is_word()) return std::nullopt;
        const auto& word = segment[i + 1];
        if (lexeme.op == "<<" || lexeme.op == "<<-") {
            delimiter.reset();
            if (word.value) delimiter = *word.value;
        } else if (lexeme.op == ">" || lexeme.op == ">>") {
            if (!word.value) return std::nullopt;
            // Output sent to /dev/null says nothing about the language, so `tee a.py > /dev/null`
            // is judged by a.py alone.
            if (*word.value != "/dev/null") targets.push_back(*word.value);
        } else {
            // Other redirections, "<" and "<<<" among them, end the search, which leaves
            // here-documents as the sole source of a payload here.
            return std::nullopt;
        }
        // Skips the redirection's word, which would otherwise be taken for an operand on the next
        // pass.
        ++i;
    }

    if (targets.empty()) {
        if (!delimiter) return std::nullopt;
        const auto language = document_payloads::language_hint(*delimiter);
        if (!language) return std::nullopt;
        return std::pair{*body, *language};
    }
    std::optional<Language> language;
    // The targets must agree: one without a known language, or two with different ones, gives no
    // result. The list is not empty here, so `language` is set once the loop completes.
    for (const auto target : targets) {
        const auto extension = extension_of(target);
        if (!extension) return std::nullopt;
        const auto hinted = document_payloads::language_hint(*extension);
        if (!hinted || (language && *hinted != *language)) return std::nullopt;
        language = hinted;
    }
    return std::pair{*body, *language};
}

// An executable that is no known interpreter may still be cat or tee. For an interpreter, a
// program among the arguments comes before standard input, which then holds data and not code.
std::vector<LanguageSpan> segment_ranges(const ShellScan& scan, Segment segment) {
    const auto invocation = invocation::invocation_in_segment(segment);
    if (!invocation || !invocation->executable->value) return {};
    const auto language = interpreter_language(*invocation->executable->value);
    if (!language) {
        const auto document = document_payload(scan, segment, *invocation);
        if (!document) return {};
        return {{document->first, document->second}};
    }
    if (has_descriptor_redirection(segment)) return {};
    const auto programs = interpreters::program_ranges(*language, *invocation);
    // The test is on the list before empty spans are dropped, so an empty program argument still
    // keeps standard input from being taken for the code.
    if (!programs.empty()) {
        std::vector<LanguageSpan> out;
        for (const auto& span : programs) {
            if (non_empty(span)) out.emplace_back(span, *language);
        }
        return out;
    }
    if (!interpreters::interpreter_uses_stdin(*language, *invocation)) return {};
    const auto payload = stdin_payload(scan, segment);
    if (!payload || !non_empty(*payload)) return {};
    return {{*payload, *language}};
}

} // namespace

std::vector<ShellEmbeddedCodeRange> embedded_ranges_with_env_split(const ShellScan& scan, bool follow_env_split) {
    std::vector<ShellEmbeddedCodeRange> ranges;
    for (const auto segment : scan.command_segments()) {
        if (follow_env_split) {
            if (const auto split = invocation::env_split_string_in_segment(segment)) {
                // The split string is scanned as a command of its own. Passing false below limits
                // this to one level, so an env split inside it is not followed again.
                const ShellScan inner(scan.text.substr(split->start, split->end - split->start));
                auto found = embedded_ranges_with_env_split(inner, false);
                // The shift takes the UTF-16 offset at the string's start, not its byte offset, so
                // characters of several bytes before it do not skew the result. With an offset of
                // 8, an inner range 10 to 15 becomes 18 to 23.
                shift_ranges(found, scan.utf16_offsets[split->start]);
                ranges.insert(ranges.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
                // The segment is done: searching it again as an ordinary one could report the same
                // code twice.
                continue;
            }
        }
        const auto spans = segment_ranges(scan, segment);
        auto found = ranges_from_spans(scan.text, scan.utf16_offsets, spans);
        ranges.insert(ranges.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return ranges;
}

std::vector<ShellEmbeddedCodeRange> shell_embedded_code_ranges(std::string_view command) {
    const ShellScan scan(command);
    auto ranges = embedded_ranges_with_env_split(scan, true);
    sort_ranges(ranges);
    // Nested ranges come last, when the top-level ones, including those from an env split, are in
    // offsets of `command`, the text passed along with them.
    recursive::populate_shell_children(command, ranges);
    return ranges;
}

std::vector<std::string> shell_file_arguments(std::string_view command) {
    const ShellScan scan(command);
    std::vector<std::string> words;
    for (const auto segment : scan.command_segments()) {
        const auto invocation = invocation::invocation_in_segment(segment);
        bool not_a_file = false;
        for (const auto& lexeme : segment) {
            if (!lexeme.is_word()) {
                // The word after "<<", "<<-" or "<<<" is a delimiter or text, and the one after
                // ">&" or "<&" is taken for a descriptor. Words after other redirections are kept:
                // `X=1 sort <in.txt >out.txt` gives in.txt and out.txt.
                const std::string_view op = lexeme.op == lexing::kFdRedirection ? lexeme.redirect : lexeme.op;
                not_a_file = op.starts_with("<<") || op.starts_with(">&") || op.starts_with("<&");
                continue;
            }
            // The executable is recognised by its place and not its text, so in `cat cat` the
            // second word is still listed.
            const bool executable = invocation && lexeme.span == invocation->executable->span;
            if (!not_a_file && !lexeme.is_assignment && !executable && lexeme.value) words.push_back(*lexeme.value);
            // The flag covers just the one word after the operator.
            not_a_file = false;
        }
    }
    return words;
}

std::vector<std::string> shell_file_reader_arguments(std::string_view command) {
    constexpr std::array<std::string_view, 7> kReaders{"cat", "bat", "sed", "nl", "head", "tail", "less"};
    const ShellScan scan(command);
    std::vector<std::string> words;
    for (const auto segment : scan.command_segments()) {
        const auto invocation = invocation::invocation_in_segment(segment);
        if (!invocation || !invocation->executable->value) continue;
        // The name must match exactly: neither case nor an ".exe" suffix is evened out here,
        // unlike for interpreters.
        const auto name = after_last_separator(*invocation->executable->value, "/\\");
        if (std::find(kReaders.begin(), kReaders.end(), name) == kReaders.end()) continue;
        for (const auto& lexeme : invocation->arguments) {
            // Stops at the first operator, so words from a redirection onwards are not listed.
            // Options before it are not filtered out.
            if (!lexeme.is_word()) break;
            if (lexeme.value) words.push_back(*lexeme.value);
        }
    }
    return words;
}

namespace document_payloads {

std::optional<ShellEmbeddedCodeLanguage> language_hint(std::string_view text) {
    // The text is tried as the extension of a made-up file name. If that gives no hint, the text
    // itself serves as one, so a delimiter that spells out a language name can still be
    // recognised.
    const auto hint = language_hint::source_language_hint(fmt::format("source.{}", text));
    return recursive::from_hint(hint ? *hint : text);
}

} // namespace document_payloads

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges
