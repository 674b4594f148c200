// The code that a shell command hands to an interpreter (a program after -c,
// a here-document on standard input, a file that cat or tee writes), as
// ranges in UTF-16 offsets of the command, and the command's file words.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/scan.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges {

// Sorted by start, children filled.
std::vector<ShellEmbeddedCodeRange> shell_embedded_code_ranges(std::string_view command);

// The ranges of every segment, unsorted and without children; with
// `follow_env_split` the string of "env -S" is scanned as a command of its own
// (once: an "env -S" inside it is not followed).
std::vector<ShellEmbeddedCodeRange> embedded_ranges_with_env_split(const ShellScan& scan, bool follow_env_split);

// The argument words that may name files (options included), without the
// command words, assignments, here-document delimiters and descriptor numbers.
std::vector<std::string> shell_file_arguments(std::string_view command);

// The arguments of cat, bat, sed, nl, head, tail and less up to the first operator.
std::vector<std::string> shell_file_reader_arguments(std::string_view command);

namespace document_payloads {
// The language of a file extension or a here-document delimiter: through the
// file-name table as "source.{}", else the text itself as a language hint.
std::optional<ShellEmbeddedCodeLanguage> language_hint(std::string_view text);
} // namespace document_payloads

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges
