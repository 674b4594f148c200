// Here-documents: the "<<" operator with its delimiter word, and the bodies
// that follow the line which declared them. A body whose delimiter was
// unquoted is expanded by the shell, so the delete scan reads it as a word.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input {

// A here-document waiting for its body.
struct PendingHeredoc {
    std::string delimiter;  // the decoded delimiter word
    bool strip_tabs = false;  // the operator was "<<-"
    bool expands = false;  // the delimiter was unquoted, so the body is expanded

    bool operator==(const PendingHeredoc&) const = default;
};

struct ParsedHeredoc {
    std::size_t end;  // position after the delimiter word
    PendingHeredoc heredoc;
};

// `pos` is the position of "<<". Absent for a here-string ("<<<"), a missing
// delimiter word or one that cannot be decoded (unclosed quote, bad $'...'
// escape, trailing backslash). `depth` is that of the enclosing scan (0
// outside any): the delimiter word may itself hold nested groups.
std::optional<ParsedHeredoc> parse_heredoc(std::string_view text, std::size_t pos, std::size_t depth = 0);

struct ConsumedHeredocs {
    std::size_t end;  // position after the last body's delimiter line
    std::vector<syntax::ShellWord> bodies;  // one word per non-empty expanding body, in queue order
};

// Reads the bodies of every queued here-document (the queue is emptied), the
// first starting at `pos`, each following one where the previous ended. A
// body whose delimiter line never comes runs to the end of the text.
ConsumedHeredocs consume_heredocs(std::string_view text, std::size_t pos, std::vector<PendingHeredoc>& queue);
// consume_heredocs for a scan that only passes over the bodies: the position
// after the last one, with no body copied.
std::size_t skip_heredoc_bodies(std::string_view text, std::size_t pos, std::vector<PendingHeredoc>& queue);
// Whether the body of `heredoc` starting at `pos` runs to the end of the
// text, when the memo covering the text has its lines; absent otherwise.
std::optional<bool> indexed_body_runs_to_end(std::string_view text, std::size_t pos, const PendingHeredoc& heredoc);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input
