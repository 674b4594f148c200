// Lexical scanners of the delete scan's shell reader. They find where a quoted
// string, a backquoted command, a ${...} expansion, a brace group or a word
// ends, working on the bytes of UTF-8 text. Every byte they stop at is ASCII,
// so every index they return lies on a character boundary.
//
// An absent result means no end was found; callers treat it as an unclosed
// construct. The nesting scanners take a depth (callers start at 0) and give
// up past kMaxSyntaxDepth, which bounds their recursion on hostile input.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {

inline constexpr std::size_t kMaxSyntaxDepth = 256;

// One word of a scanned command, raw as written (quotes, escapes and
// expansions kept). Ordinary words have both flags clear; a redirection target
// has `redirection`; a here-document body has both.
struct ShellWord {
    std::string text;
    std::size_t offset = 0;  // byte offset of the word (or body) in the scanned script
    bool redirection = false;
    bool heredoc_body = false;  // body of a here-document whose delimiter was unquoted

    bool operator==(const ShellWord&) const = default;
};

// Ordinary words in source order, then redirection targets in source order.
using ShellCommand = std::vector<ShellWord>;

// space, tab, CR, LF, & ( ) ; < > |
bool is_shell_metacharacter(char c);
// The end of the text or a metacharacter.
bool is_shell_boundary(std::string_view text, std::size_t pos);
bool is_identifier_start(char c);
bool is_identifier_char(char c);
bool is_shell_identifier(std::string_view text);

// The next single quote after `open` (no escapes inside single quotes).
std::optional<std::size_t> single_quote_end(std::string_view text, std::size_t open);
// The quote closing a $'...' string whose `$` is at `dollar`; a backslash skips
// the byte after it.
std::optional<std::size_t> ansi_c_quote_end(std::string_view text, std::size_t dollar);

std::optional<std::size_t> backtick_end(std::string_view text, std::size_t open);
std::optional<std::size_t> double_quote_end(std::string_view text, std::size_t open, std::size_t depth);
// `dollar` is the index of the `$` of "${"; the result is the closing `}`.
std::optional<std::size_t> shell_parameter_end(std::string_view text, std::size_t dollar, std::size_t depth);
std::optional<std::size_t> shell_brace_end(std::string_view text, std::size_t open, std::size_t depth);
// shell_brace_end of the brace at `open` and of every brace its scan passes
// over, from one pass: a run of unclosed braces costs one scan, not one each.
using BraceEndSink = std::function<void(std::size_t brace, std::optional<std::size_t> end)>;
void shell_brace_ends(std::string_view text, std::size_t open, std::size_t depth, const BraceEndSink& on_end);

// shell_brace_end over one text for scanners that try brace after brace:
// each brace's end is remembered from the first scan that passed over it.
class BraceEnds {
public:
    BraceEnds(std::string_view text, std::size_t depth) : text_(text), depth_(depth) {}
    std::optional<std::size_t> end_of(std::size_t open);

private:
    std::string_view text_;
    std::size_t depth_;
    std::unordered_map<std::size_t, std::optional<std::size_t>> ends_;
};
class HeredocLines;

// The constructs whose ends the nesting scanners look for by recursion.
enum class NestedKind : unsigned char { Parenthesis, Parameter, DoubleQuote };

// While one lives on a thread, the nesting scanners (double_quote_end,
// shell_parameter_end, shell_parenthesis_end) remember the end they find for
// each construct of its text, or of a slice of it, and answer from memory
// when asked again. A scanner that tries opener after opener of a long word
// otherwise scans the same nested text again for each: a megabyte of unclosed
// "$(" cost a scan 256 levels deep per opener. The first answer for an opener
// stands, also when the scan that found it was nearer the depth limit; only
// nesting past kMaxSyntaxDepth can tell the difference. The text must not
// change while the memo lives. A memo for another text hides the one before
// it until it ends.
class NestedEndMemo {
public:
    explicit NestedEndMemo(std::string_view text);
    ~NestedEndMemo();
    NestedEndMemo(const NestedEndMemo&) = delete;
    NestedEndMemo& operator=(const NestedEndMemo&) = delete;

    // The memo of this thread whose text holds `text`, if any.
    static NestedEndMemo* covering(std::string_view text);
    // The remembered end of the construct opening at `text[open]`, when there is one.
    std::optional<std::optional<std::size_t>> find(NestedKind kind, std::string_view text, std::size_t open) const;
    void remember(NestedKind kind, std::string_view text, std::size_t open, std::optional<std::size_t> end);
    // The here-document lines of `text` (the memo's text or a slice of it) for
    // one way of reading them, built on first use. Absent once the lines built
    // for this memo would pass a few times its text: the body is then read
    // line by line.
    HeredocLines* heredoc_lines(std::string_view text, bool joins_continuations, bool strip_tabs);
    // Where a parenthesis scan of `text` that stands at the start of the line
    // at `pos`, with nothing queued, `nesting` groups and `case_depth` case
    // statements open, ends (absent for unclosed), once a scan from there
    // found it: scans that skip different bodies often go on from the same line.
    std::optional<std::optional<std::size_t>> find_resumed(std::string_view text, std::size_t pos, std::size_t nesting,
                                                           std::size_t case_depth) const;
    void remember_resumed(std::string_view text, std::size_t pos, std::size_t nesting, std::size_t case_depth,
                          std::optional<std::size_t> end);

private:
    struct Key {
        std::size_t open;  // offsets in the memo's text
        std::size_t view_end;
        NestedKind kind;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    Key key_of(NestedKind kind, std::string_view text, std::size_t open) const;

    std::string_view text_;
    NestedEndMemo* previous_;
    // Scans that run to the end of the memo's text, by kind and opener: the
    // end plus one, 0 while unknown, npos for an unclosed construct.
    std::array<std::vector<std::size_t>, 3> whole_text_ends_;
    // Scans of shorter slices: offsets in the memo's text, npos for an unclosed construct.
    std::unordered_map<Key, std::size_t, KeyHash> slice_ends_;
    struct LinesKey {
        std::size_t begin;  // offsets in the memo's text
        std::size_t end;
        unsigned char reading;
        bool operator==(const LinesKey&) const = default;
    };
    struct LinesKeyHash {
        std::size_t operator()(const LinesKey& key) const noexcept;
    };
    std::unordered_map<LinesKey, std::unique_ptr<HeredocLines>, LinesKeyHash> heredoc_lines_;
    struct ResumeKey {
        std::size_t pos;  // offsets in the memo's text
        std::size_t view_end;
        std::size_t nesting;
        std::size_t case_depth;
        bool operator==(const ResumeKey&) const = default;
    };
    struct ResumeKeyHash {
        std::size_t operator()(const ResumeKey& key) const noexcept;
    };
    // Offsets in the memo's text, npos for an unclosed group.
    std::unordered_map<ResumeKey, std::size_t, ResumeKeyHash> resumed_ends_;
    std::size_t heredoc_line_bytes_ = 0;
};

// `scan()` through the memo covering `text`, if any.
template <class Scan>
std::optional<std::size_t> remembered_end(NestedKind kind, std::string_view text, std::size_t open, Scan&& scan) {
    NestedEndMemo* memo = NestedEndMemo::covering(text);
    if (!memo) return scan();
    if (auto known = memo->find(kind, text, open)) return *known;
    const std::optional<std::size_t> end = scan();
    memo->remember(kind, text, open, end);
    return end;
}

// The position just past `keyword` when it stands at `pos` followed by a boundary.
std::optional<std::size_t> shell_keyword_end(std::string_view text, std::size_t pos, std::string_view keyword);
// The exclusive end of the word starting at `start`; `start` itself at a word
// delimiter or past the end. An unclosed construct runs to the end of the text.
// `depth` is that of the scan the word lies in (0 outside any), so that a word
// inside a group cannot restart the nesting count.
std::size_t shell_word_end(std::string_view text, std::size_t start, std::size_t depth = 0);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
