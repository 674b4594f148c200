// The regular expressions of the static skill verification. They run on up to
// 1 MB of text that other people wrote, so they use a linear-time engine (RE2,
// kept out of this header): no crafted file can make a search backtrack.
//
// Patterns are written in the usual Unicode-aware dialect (`\s` and `\w` as
// Unicode classes, `\u{2028}`, inline `(?-i:...)` groups, lazy `*?`); compile
// translates them to RE2's syntax in one place. Where RE2 differs: its `\b` is
// ASCII-only, so a word boundary next to a non-ASCII letter counts (for
// example before "sudo" in "ésudo"), which can only add findings.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::risk_patterns {

struct RegexOptions {
    bool case_insensitive = false;
    bool multi_line = false;  // `^` and `$` also match at line feeds
};

// One match: byte offsets into the searched text, and the first capturing
// group when the pattern has one and it took part.
struct RegexMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<std::string_view> group;
};

class Regex {
public:
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // Nothing when the translated pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern, RegexOptions options = {});
    // The same, for patterns that are part of the program: a failure is a
    // fault of ours and aborts with `what`.
    static Regex compile_or_abort(std::string_view pattern, RegexOptions options, std::string_view what);

    // Whether the pattern matches anywhere in `text`.
    bool search(std::string_view text) const;
    // The leftmost match that starts at or after `from`; the text before
    // `from` still counts as context for `^` and `\b`.
    std::optional<RegexMatch> find(std::string_view text, std::size_t from = 0) const;

private:
    struct Engine;
    explicit Regex(std::unique_ptr<Engine> engine);
    std::unique_ptr<Engine> engine_;
};

// The pattern in RE2's syntax: `\u{X}` becomes `\x{X}`; `\s`, `\S`, `\w`,
// `\W` and `\d` become their Unicode classes (also inside brackets, where
// `[\s\S]` means any character). Nothing for a negated class inside brackets
// that cannot be written there.
std::optional<std::string> translate_pattern(std::string_view pattern);

// `text` with every character that has a meaning in a pattern escaped.
std::string escape_literal(std::string_view text);

} // namespace tovalo::services::skill_registry::verification::risk_patterns
