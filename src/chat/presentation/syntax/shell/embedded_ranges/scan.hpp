// A shell command lexed as a whole: its lexemes (here-document bodies
// skipped), its here-documents and the UTF-16 table of its text.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges {

using lexing::HereDocument;
using lexing::ShellLexeme;

struct ShellScan {
    std::string_view text;  // borrowed: the scan lives no longer than its text
    std::vector<ShellLexeme> lexemes;
    std::vector<HereDocument> here_documents;  // by operator position
    std::vector<std::size_t> utf16_offsets;

    explicit ShellScan(std::string_view text);

    // The lexemes cut at "&&", "||", "\n", "&", "(", ")", ";", "{", "|", "}",
    // separators and empty runs dropped: one simple command each.
    static std::vector<std::span<const ShellLexeme>> command_segments(std::span<const ShellLexeme> lexemes);
    std::vector<std::span<const ShellLexeme>> command_segments() const { return command_segments(lexemes); }

    // The here-document whose operator stands at `position`.
    const HereDocument* here_document_at(std::size_t position) const;
};

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges
