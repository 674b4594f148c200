#include "services/skill_registry/verification/risk_patterns/child_process.hpp"

#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace tovalo::services::skill_registry::verification::risk_patterns::child_process {

namespace {

// A pattern written with "{O}" for optional and "{R}" for required trivia.
std::string with_trivia(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.substr(i, 3) == "{O}") {
            out += kOptionalTrivia;
            i += 3;
        } else if (pattern.substr(i, 3) == "{R}") {
            out += kRequiredTrivia;
            i += 3;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::vector<Regex> compile_all(std::initializer_list<std::string_view> patterns) {
    std::vector<Regex> out;
    for (const auto pattern : patterns) out.push_back(compile_alias_pattern(with_trivia(pattern)));
    return out;
}

constexpr std::string_view kMemberExecSuffix = R"re({O}(?:\?\.|\.){O}exec)re";
constexpr std::string_view kDirectCallSuffix = R"re({O}(?:\?\.)?)re";
constexpr std::string_view kBareExecCall = R"re(\bexec{O}(?:\?\.{O})?\()re";

bool is_ascii_identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Tells, for offsets visited in ascending order, whether the text before the
// offset ends with `.` or `?.` followed only by trivia: the member-access
// pattern, run forward once over the text instead of once per candidate over
// its whole prefix (which a file full of calls would make quadratic).
class MemberAccessTail {
public:
    explicit MemberAccessTail(std::string_view text) : text_(text) {}

    bool before(std::size_t offset) {
        while (position_ < offset && position_ < text_.size()) step();
        return (states_ & (kTrivia | kLineComment)) != 0;
    }

private:
    // The positions the pattern may be in after the text read so far; the
    // dot before the trivia may be any earlier dot, so several at once.
    static constexpr std::uint8_t kTrivia = 1;       // between trivia items
    static constexpr std::uint8_t kSlash = 2;        // a `/` that may open a comment
    static constexpr std::uint8_t kBlock = 4;        // inside a block comment
    static constexpr std::uint8_t kBlockStar = 8;    // inside one, just after a `*`
    static constexpr std::uint8_t kLineComment = 16; // inside a line comment (ends with the text)

    void step() {
        std::size_t length = 1;
        const auto decoded = platform::text::decode_utf8(text_, position_, length);
        const char32_t c = decoded.value_or(U'\uFFFD');
        position_ += length;
        std::uint8_t next = 0;
        if (c == U'.') next |= kTrivia;
        if ((states_ & kTrivia) != 0) {
            if (utils::text::is_unicode_whitespace(c)) next |= kTrivia;
            if (c == U'/') next |= kSlash;
        }
        if ((states_ & kSlash) != 0) {
            if (c == U'*') next |= kBlock;
            if (c == U'/') next |= kLineComment;
        }
        if ((states_ & (kBlock | kBlockStar)) != 0) {
            next |= kBlock;
            if (c == U'*') next |= kBlockStar;
            if ((states_ & kBlockStar) != 0 && c == U'/') next |= kTrivia;
        }
        if ((states_ & kLineComment) != 0) {
            const bool line_end = c == U'\r' || c == U'\n' || c == U'\u2028' || c == U'\u2029';
            next |= line_end ? kTrivia : kLineComment;
        }
        states_ = next;
    }

    std::string_view text_;
    std::size_t position_ = 0;
    std::uint8_t states_ = 0;
};

bool bare_at(std::string_view text, std::size_t offset, MemberAccessTail& tail) {
    if (offset > 0 && is_ascii_identifier_byte(text[offset - 1])) return false;
    return !tail.before(offset);
}

// Whether any non-overlapping match of `regex`, left to right, starts a bare call.
bool any_match_is_bare(const Regex& regex, std::string_view text) {
    MemberAccessTail tail(text);
    for (std::size_t from = 0; from <= text.size();) {
        const auto match = regex.find(text, from);
        if (!match) return false;
        if (bare_at(text, match->start, tail)) return true;
        from = match->end > match->start ? match->end : match->end + 1;
    }
    return false;
}

// The distinct names the patterns capture.
std::set<std::string, std::less<>> captured_aliases(const std::vector<Regex>& patterns, std::string_view text) {
    std::set<std::string, std::less<>> aliases;
    for (const auto& pattern : patterns) {
        for (std::size_t from = 0; from <= text.size();) {
            const auto match = pattern.find(text, from);
            if (!match) break;
            if (match->group) aliases.emplace(*match->group);
            from = match->end > match->start ? match->end : match->end + 1;
        }
    }
    return aliases;
}

} // namespace

Regex compile_alias_pattern(std::string pattern) {
    return Regex::compile_or_abort(pattern, {.case_insensitive = false, .multi_line = true},
                                   "child-process alias regex must compile");
}

const std::vector<Regex>& exec_alias_patterns() {
    static const std::vector<Regex> patterns = compile_all({
        R"re((?:const|let|var){R}\{[^}]*\bexec{O}:{O}([A-Za-z_$][A-Za-z0-9_$]*)[^}]*\}{O}={O}require{O}\({O}["'](?:node:)?child_process["']{O}\))re",
        R"re((?:const|let|var){R}\{[^}]*\bexec{O}:{O}([A-Za-z_$][A-Za-z0-9_$]*)[^}]*\}{O}={O}(?:await{R})?import{O}\({O}["'](?:node:)?child_process["']{O}\))re",
        R"re(import{O}\{[^}]*\bexec{R}as{R}([A-Za-z_$][A-Za-z0-9_$]*)[^}]*\}{R}from{R}["'](?:node:)?child_process["'])re",
    });
    return patterns;
}

const std::vector<Regex>& namespace_alias_patterns() {
    static const std::vector<Regex> patterns = compile_all({
        R"re((?:const|let|var){R}([A-Za-z_$][A-Za-z0-9_$]*)(?:{O}:[^=\n]+)?{O}={O}require{O}\({O}["'](?:node:)?child_process["']{O}\))re",
        R"re((?:const|let|var){R}([A-Za-z_$][A-Za-z0-9_$]*)(?:{O}:[^=\n]+)?{O}={O}(?:await{R})?import{O}\({O}["'](?:node:)?child_process["']{O}\))re",
        R"re(import{R}(?:\*{O}as{R})?([A-Za-z_$][A-Za-z0-9_$]*){R}from{R}["'](?:node:)?child_process["'])re",
        R"re(import{R}([A-Za-z_$][A-Za-z0-9_$]*){O}={O}require{O}\({O}["'](?:node:)?child_process["']{O}\))re",
    });
    return patterns;
}

const std::vector<Regex>& direct_child_process_exec_patterns() {
    static const std::vector<Regex> patterns = compile_all({
        R"re(\b(?:child[_-]?process|runtime){O}(?:\?\.|\.){O}exec{O}\()re",
        R"re(\bRuntime{O}\.{O}getRuntime{O}\({O}\){O}\.{O}exec{O}\()re",
        R"re((?:require{O}\({O}["'](?:node:)?child_process["']{O}\)|\({O}await{R}import{O}\({O}["'](?:node:)?child_process["']{O}\){O}\)){O}(?:\?\.|\.){O}exec{O}\()re",
    });
    return patterns;
}

const Regex& member_access_pattern() {
    static const Regex pattern =
        Regex::compile_or_abort(with_trivia(R"re((?:\?\.|\.){O}$)re"), {}, "member-access boundary regex must compile");
    return pattern;
}

bool contains_direct_child_process_exec(std::string_view text) {
    return std::ranges::any_of(direct_child_process_exec_patterns(),
                               [text](const Regex& pattern) { return pattern.search(text); });
}

bool contains_aliased_child_process_exec(std::string_view text) {
    if (any_aliased_call_is_bare(text, captured_aliases(namespace_alias_patterns(), text),
                                 with_trivia(kMemberExecSuffix))) {
        return true;
    }
    return any_aliased_call_is_bare(text, captured_aliases(exec_alias_patterns(), text),
                                    with_trivia(kDirectCallSuffix));
}

bool contains_bare_exec_call(std::string_view text) {
    static const Regex bare_exec =
        Regex::compile_or_abort(with_trivia(kBareExecCall), {}, "bare exec regex must compile");
    return any_match_is_bare(bare_exec, text);
}

bool call_target_is_bare(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    if (offset > 0 && is_ascii_identifier_byte(text[offset - 1])) return false;
    return !member_access_pattern().search(text.substr(0, offset));
}

bool aliased_call_is_bare(std::string_view text, std::string_view alias, std::string_view suffix) {
    return any_aliased_call_is_bare(text, {std::string(alias)}, suffix);
}

bool any_aliased_call_is_bare(std::string_view text, const std::set<std::string, std::less<>>& aliases,
                              std::string_view suffix) {
    if (aliases.empty()) return false;
    // Any name in call position, then a look-up: a pattern per alias (or one
    // holding them all) would cost the text's length times the aliases'
    // length, which a file of bindings, or one very long name, makes huge.
    const Regex call = Regex::compile_or_abort(
        std::string("([A-Za-z_$][A-Za-z0-9_$]*)") + std::string(suffix) + std::string(kOptionalTrivia) + "\\(", {},
        "escaped child-process alias regex must compile");
    MemberAccessTail tail(text);
    for (std::size_t from = 0; from < text.size();) {
        const auto match = call.find(text, from);
        if (!match) return false;
        if (match->group && aliases.contains(*match->group) && bare_at(text, match->start, tail)) return true;
        from = match->end;
    }
    return false;
}

} // namespace tovalo::services::skill_registry::verification::risk_patterns::child_process
