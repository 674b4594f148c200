// The lines a here-document body is read in, and an index of them by text:
// where the body that starts at a line ends is then found without reading
// the body again. Scans that try opener after opener of one long word each
// queue a here-document of their own, and each body ran to the end of the
// text: without the index every opener read the rest of the text once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {

struct LogicalLine {
    std::string text;
    std::size_t next;  // start of the line after it (or the end of the text)
};

// The line starting at `pos`, with the carriage return before its newline
// dropped; a line whose last backslash escapes the newline goes on with the
// next one when `joins_continuations` (the body of an unquoted delimiter).
LogicalLine read_logical_line(std::string_view text, std::size_t pos, bool joins_continuations);

// The line text a delimiter is compared with: leading tabs dropped for "<<-".
std::string_view compared_line(std::string_view line, bool strip_tabs);

// The lines of one text as a body reads them from any line start, by the
// text they are compared with. Built in one pass over the text; each answer
// then costs the delimiter's length and two binary searches.
class HeredocLines {
public:
    HeredocLines(std::string_view text, bool joins_continuations, bool strip_tabs);
    ~HeredocLines();
    HeredocLines(const HeredocLines&) = delete;
    HeredocLines& operator=(const HeredocLines&) = delete;

    struct Found {
        std::size_t line_start;  // the delimiter line, where the body ends
        std::size_t next;  // the line after it
    };
    // The first line read from `from` (a line start, as after a newline) whose
    // compared text is `delimiter`; absent when the body runs to the end.
    std::optional<Found> find(std::string_view delimiter, std::size_t from);

    // Texts at or past this size are read line by line instead.
    static constexpr std::size_t kMaxTextBytes = UINT32_MAX;

private:
    // A line that goes on past the newline ending `from`'s physical line
    // started before `from`; read from `from`, it is a tail of the joined text.
    std::optional<Found> find_from_inside(std::string_view delimiter, std::size_t from, std::uint32_t line);
    // The first line from line number `line` on whose compared text is `delimiter`.
    std::optional<Found> find_from_line(std::string_view delimiter, std::uint32_t line) const;
    std::size_t next_of(std::uint32_t line) const;
    // The text of a line as read from its start, before tabs are stripped.
    std::string_view whole_line(std::uint32_t line) const;

    std::string_view text_;
    bool joins_continuations_;
    bool strip_tabs_;
    std::uint64_t hash_base_;
    std::vector<std::uint32_t> starts_;  // of the lines read from the start of the text
    // Each line by the hash of its compared text, then by number: a hash of a
    // random base, so that no text can make many lines share one.
    struct Entry {
        std::uint64_t hash;
        std::uint32_t line;
        std::uint32_t stripped;  // leading bytes that are not compared
        auto operator<=>(const Entry&) const = default;
    };
    std::vector<Entry> entries_;
    // The joined text of each line that goes on past a newline, by line number.
    std::unordered_map<std::uint32_t, std::string> joined_;
    // For those lines, once asked: each physical line's start and where its
    // compared tail begins in the joined text.
    struct Tail {
        std::uint32_t start;
        std::uint32_t compared_from;
    };
    std::unordered_map<std::uint32_t, std::vector<Tail>> tails_;
};

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
