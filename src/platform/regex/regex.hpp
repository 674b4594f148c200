// Regular expressions with Unicode classes, for patterns whose \b, \d, \s and
// (?i) must know more than ASCII (RE2 covers linear-time matching where ASCII
// classes do). PCRE2 underneath: UTF and UCP always, JIT-compiled when the
// platform allows, "$" only at the very end unless the pattern asks for
// multi-line mode, line feed as the only line break. Invalid UTF-8 in a
// subject never matches but does not stop a search elsewhere in it.
//
// Backtracking is bounded: a search that reaches the match limit counts as no
// match, so hostile agent text cannot stall the caller. A compiled pattern is
// immutable and may be searched from any number of threads at once; compile a
// fixed pattern once (a function-local static) and reuse it.
#pragma once

#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::regex {

// Roughly the backtracking steps one search may take.
inline constexpr std::uint32_t kDefaultMatchLimit = 1'000'000;

struct Options {
    std::uint32_t match_limit = kDefaultMatchLimit;
};

// One match: the subject it was found in and the byte range of each group
// (group 0 is the whole match). Views into the subject, which must outlive it.
class Match {
public:
    Match(std::string_view subject, std::vector<std::size_t> offsets)
        : subject_(subject), offsets_(std::move(offsets)) {}

    std::string_view text() const { return *group(0); }
    std::size_t start() const { return offsets_[0]; }
    std::size_t end() const { return offsets_[1]; }
    // None for a group that did not take part in the match or does not exist.
    std::optional<std::string_view> group(std::size_t index) const;

private:
    std::string_view subject_;
    std::vector<std::size_t> offsets_;  // start, end per group; npos when unset
};

class Regex {
public:
    // A compile error is `AppError::invalid_argument` naming the offset.
    static Result<Regex> compile(std::string_view pattern, Options options = {});
    // For fixed patterns: a compile error stops the program with `message`.
    static Regex expect(std::string_view pattern, const char* message, Options options = {});

    // Whether the pattern matches somewhere in the subject.
    bool is_match(std::string_view subject) const { return find(subject).has_value(); }
    // The first match at or after byte `start` (a character boundary).
    std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
    // Every match that does not overlap the one before, left to right; after an
    // empty match the search resumes one character further.
    std::vector<Match> find_all(std::string_view subject) const;

    // The number of a named group, none when the pattern has no such name.
    std::optional<std::size_t> group_number(std::string_view name) const;

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

} // namespace tovalo::platform::regex
