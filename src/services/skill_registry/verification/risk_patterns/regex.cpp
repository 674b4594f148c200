#include "services/skill_registry/verification/risk_patterns/regex.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace tovalo::services::skill_registry::verification::risk_patterns {

namespace {

// Unicode White_Space and the members of `\w` (alphabetic, marks, decimal
// digits, connector punctuation, joiners), as items of a bracket class.
constexpr std::string_view kSpaceItems =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kWordItems = "\\pL\\p{Nl}\\pM\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kDigitItems = "\\p{Nd}";
// Stands in for a class holding both `\s` and `\S`, because the complement of a set cannot be
// written as a list of items.
constexpr std::string_view kAnyItems = "\\x{0}-\\x{10FFFF}";

// A larger automaton budget than RE2's default: the Unicode
// classes under case folding make large automata, and a cache that runs out
// falls back to the slower (still linear) NFA.
constexpr std::int64_t kMaxMemoryBytes = 64 << 20;

// The items a class escape stands for; nothing when it is not one.
std::optional<std::string_view> class_items(char escape) {
    // Both cases of a letter give the same items; the caller adds the negation.
    switch (escape) {
    case 's': case 'S': return kSpaceItems;
    case 'w': case 'W': return kWordItems;
    case 'd': case 'D': return kDigitItems;
    default: return std::nullopt;
    }
}

bool is_negated_class_escape(char escape) { return escape == 'S' || escape == 'W' || escape == 'D'; }

// `\u{X}` at `i` (the backslash), written as `\x{X}` onto `out`; the index
// after it, or nothing when it is not one.
std::optional<std::size_t> translate_code_point(std::string_view pattern, std::size_t i, std::string& out) {
    if (pattern.substr(i, 3) != "\\u{") return std::nullopt;
    const std::size_t close = pattern.find('}', i + 3);
    if (close == std::string_view::npos) return std::nullopt;
    out += "\\x{";
    out += pattern.substr(i + 3, close - i - 3);
    out += '}';
    return close + 1;
}

// The bracket class opening at `i`, translated onto `out`; the index after it.
std::optional<std::size_t> translate_class(std::string_view pattern, std::size_t i, std::string& out) {
    std::size_t j = i + 1;
    const bool negated = j < pattern.size() && pattern[j] == '^';
    if (negated) ++j;
    std::string items;
    bool spaces = false;
    bool non_spaces = false;
    bool other_negated = false;
    for (bool first = true;; first = false) {
        if (j >= pattern.size()) return std::nullopt;
        const char c = pattern[j];
        // A `]` right after `[` or `[^` is a literal member, as in RE2, so `[]a]` is one class of
        // two characters.
        if (c == ']' && !first) break;
        if (c != '\\' || j + 1 >= pattern.size()) {
            items += c;
            ++j;
            continue;
        }
        const char escape = pattern[j + 1];
        if (auto next = translate_code_point(pattern, j, items)) {
            j = *next;
            continue;
        }
        if (auto expansion = class_items(escape)) {
            if (escape == 's') spaces = true;
            if (escape == 'S') non_spaces = true;
            if (escape == 'W' || escape == 'D') other_negated = true;
            if (!is_negated_class_escape(escape)) items += *expansion;
        } else {
            // Copied as a pair, so the bracket in `\]` does not close the class.
            items += pattern.substr(j, 2);
        }
        j += 2;
    }
    // A negated escape cannot be merged with other items, so `[\W.]` is refused rather than
    // translated to something else. `\S` is accepted only together with `\s`.
    if (other_negated || (non_spaces && !spaces)) return std::nullopt;
    // `[\s\S]`: every character, whatever else the class names.
    if (non_spaces) items = kAnyItems;
    out += negated ? "[^" : "[";
    out += items;
    out += ']';
    return j + 1;
}

} // namespace

std::optional<std::string> translate_pattern(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() * 2);
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '[') {
            const auto next = translate_class(pattern, i, out);
            if (!next) return std::nullopt;
            i = *next;
        } else if (c == '\\' && i + 1 < pattern.size()) {
            // An escape is consumed with its backslash, so `\[` does not open a class.
            const char escape = pattern[i + 1];
            if (auto next = translate_code_point(pattern, i, out)) {
                i = *next;
                continue;
            }
            if (auto items = class_items(escape)) {
                out += is_negated_class_escape(escape) ? "[^" : "[";
                out += *items;
                out += ']';
            } else {
                // `\b` passes through unchanged and keeps RE2's ASCII notion of a word, although
                // `\w` has become Unicode-wide.
                out += pattern.substr(i, 2);
            }
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string escape_literal(std::string_view text) { return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }

struct Regex::Engine {
    Engine(const std::string& pattern, const RE2::Options& options) : re(pattern, options) {}
    RE2 re;
};

// These members are defined here because unique_ptr needs the complete Engine to destroy it. A
// moved-from Regex has no engine and must not be searched.
Regex::Regex(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
    auto translated = translate_pattern(pattern);
    if (!translated) return std::nullopt;
    // With RE2's default syntax, this prefix is the way to make `^` and `$` match at line ends.
    if (options.multi_line) translated->insert(0, "(?m)");
    RE2::Options engine_options;
    engine_options.set_log_errors(false);
    engine_options.set_case_sensitive(!options.case_insensitive);
    engine_options.set_max_mem(kMaxMemoryBytes);
    auto engine = std::make_unique<Engine>(*translated, engine_options);
    // RE2 does not throw on a bad pattern; it only leaves ok() false.
    if (!engine->re.ok()) return std::nullopt;
    return Regex(std::move(engine));
}

Regex Regex::compile_or_abort(std::string_view pattern, RegexOptions options, std::string_view what) {
    auto compiled = compile(pattern, options);
    if (!compiled) {
        fmt::print(stderr, "{}: {}\n", what, pattern);
        std::abort();
    }
    return std::move(*compiled);
}

bool Regex::search(std::string_view text) const {
    // Asking for no submatches lets RE2 stop as soon as it knows that there is a match.
    return engine_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    const int wanted = engine_->re.NumberOfCapturingGroups() > 0 ? 2 : 1;
    re2::StringPiece found[2];
    // The whole text is passed with a start position, not a substring, so `\b` at `from` still
    // sees the character before it: in "xexec(" searched from 1, `\bexec` does not match.
    if (!engine_->re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, found,
                           wanted)) {
        return std::nullopt;
    }
    RegexMatch match;
    // Offsets count from the start of the text, not from `from`.
    match.start = static_cast<std::size_t>(found[0].data() - text.data());
    match.end = match.start + found[0].size();
    // A group that took no part in the match has null data and stays unset; one that matched
    // nothing is an empty view. Either view points into the caller's text.
    if (wanted == 2 && found[1].data() != nullptr) match.group = std::string_view(found[1].data(), found[1].size());
    return match;
}

} // namespace tovalo::services::skill_registry::verification::risk_patterns
