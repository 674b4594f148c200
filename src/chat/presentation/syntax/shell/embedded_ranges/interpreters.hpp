// Where an interpreter's program lies among its arguments (Python, Node.js,
// Ruby, Perl, jq, awk), and whether it reads the program from standard input.
// Only options the tables know are understood: anything else gives up rather
// than highlight the wrong text.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::interpreters {

using lexing::ShellLexeme;

struct OptionSpec {
    std::string_view name;
    bool takes_value = false;
};

struct Invocation {
    const ShellLexeme* executable = nullptr;
    std::span<const ShellLexeme> arguments;
};

// The program after an execution option joined to its word ("-e'print 1'",
// "-eprint"); none when the joined rest is not a clean literal.
std::optional<ByteSpan> attached_execution_payload(const ShellLexeme& word, std::span<const std::string_view> options);

// The programs of Perl, Python and Ruby; empty when none or when an option is not understood.
std::vector<ByteSpan> eval_payloads(std::span<const ShellLexeme> arguments, std::span<const std::string_view> options,
                                    std::span<const OptionSpec> table);

namespace node {
std::optional<ByteSpan> eval_payload(std::span<const ShellLexeme> arguments);
bool has_attached_option(std::string_view value);
} // namespace node

std::vector<ByteSpan> awk_programs(const ShellLexeme& executable, std::span<const ShellLexeme> arguments);
std::vector<ByteSpan> jq_filter(std::span<const ShellLexeme> arguments);
bool is_gnu_awk(const ShellLexeme& executable);

bool stdin_after_known_options(std::span<const ShellLexeme> arguments, std::span<const std::string_view> options,
                               std::span<const OptionSpec> table);
bool option_names_stdin_file(std::span<const ShellLexeme> arguments, std::span<const std::string_view> names);
bool perl_uses_stdin(std::span<const ShellLexeme> arguments);
bool node_uses_stdin(std::span<const ShellLexeme> arguments);

// The program rule and the standard-input rule of the interpreter's language;
// other languages have no ranges and do not read standard input.
std::vector<ByteSpan> program_ranges(ShellEmbeddedCodeLanguage language, const Invocation& invocation);
bool interpreter_uses_stdin(ShellEmbeddedCodeLanguage language, const Invocation& invocation);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::interpreters
