/*
 * Parses semantic versions and version requirements, orders versions, and tests a version against
 * a requirement. The readers share one cursor, pos: each starts where the one before stopped and
 * moves it past what it consumed, and faults travel back as text in std::expected. parse_version
 * demands a full version, while parse_requirement builds a list of comparators whose minor and
 * patch may be left off. VersionReq::matches hands each comparator to the function for its
 * operator and then applies a further rule to pre-releases. Pre-release order comes from
 * compare_pre everywhere, so sorting and range checks agree.
 */
#include "db_utils/migration_system/semver.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::db_utils::migration_system::semver {

namespace {

using Fault = std::unexpected<std::string>;

// Plain range tests don't depend on the locale and, unlike std::isdigit, are defined for negative
// char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The empty case is excluded by hand because std::all_of is true for an empty range.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Reads a number without leading zeros at `pos`; `what` names it in faults.
std::expected<std::uint64_t, std::string> read_number(std::string_view text, std::size_t& pos, std::string_view what) {
    // On success pos stands on the first character after the digits; the caller decides whether
    // that character may follow.
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) {
        if (pos >= text.size()) return Fault(fmt::format("unexpected end of input while parsing {}", what));
        return Fault(fmt::format("unexpected character {:?} while parsing {}", text[pos], what));
    }
    const std::string_view digits = text.substr(start, pos - start);
    // A lone "0" passes, while "01" is refused.
    if (digits.size() > 1 && digits[0] == '0') return Fault(fmt::format("invalid leading zero in {}", what));
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161 the digit 5 still fits and gives exactly UINT64_MAX, while for 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - d) / 10) return Fault(fmt::format("value of {} exceeds u64::MAX", what));
        value = value * 10 + d;
    }
    return value;
}

// Reads dot-separated identifiers at `pos` up to a character that cannot be
// part of them. Pre-release numeric identifiers may not have leading zeros.
std::expected<Identifiers, std::string> read_identifiers(std::string_view text, std::size_t& pos, bool pre) {
    const std::string_view what = pre ? "pre-release identifier" : "build metadata";
    const std::size_t start = pos;
    // One pass reads one identifier. A dot demands another, so "alpha." fails on the empty segment
    // after it, as does a bare "-" at the end of a version.
    while (true) {
        const std::size_t ident_start = pos;
        while (pos < text.size() && is_ident_char(text[pos])) ++pos;
        const std::string_view ident = text.substr(ident_start, pos - ident_start);
        if (ident.empty()) return Fault(fmt::format("empty identifier segment in {}", what));
        // Only purely numeric identifiers are affected: "01" is refused in a pre-release, but "0"
        // and "01a" are fine, and build metadata may hold "001".
        if (pre && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
            return Fault(fmt::format("invalid leading zero in {}", what));
        }
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    // The identifiers stay one string with their dots; compare_identifiers splits it again when
    // needed.
    return Identifiers{std::string(text.substr(start, pos - start))};
}

// Numeric identifiers (no leading zeros here) compare by length, then digits.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // For a string of zeros find_first_not_of returns npos, and std::min turns that into the size,
    // leaving an empty view instead of making substr throw.
    const std::string_view as = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view bs = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // Comparing lengths and then characters avoids converting to an integer, so identifiers of any
    // length work: "9" is below "10" because it is shorter.
    if (as.size() != bs.size()) return as.size() <=> bs.size();
    if (auto c = as.compare(bs); c != 0) return c <=> 0;
    // Equal values are told apart by their leading zeros, so "1" is below "01". Build metadata may
    // contain such zeros and reaches this through compare_total.
    return a.size() <=> b.size();
}

// Identifier lists: numeric below alphanumeric, a longer list above its prefix.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    // i and j mark the start of the current identifier in each list. They move separately, since
    // identifiers at the same place may differ in length.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        // Everything so far was equal and a has run out, so "alpha" is below "alpha.1".
        if (i >= a.size()) return std::strong_ordering::less;
        if (j >= b.size()) return std::strong_ordering::greater;
        std::size_t ie = std::min(a.find('.', i), a.size());
        std::size_t je = std::min(b.find('.', j), b.size());
        const std::string_view x = a.substr(i, ie - i);
        const std::string_view y = b.substr(j, je - j);
        const bool xn = all_digits(x);
        const bool yn = all_digits(y);
        std::strong_ordering c = std::strong_ordering::equal;
        // For "alpha.2" and "alpha.10" the first pair is equal and the second compares as numbers,
        // giving less; as plain text the order would be reversed.
        if (xn && yn) {
            c = compare_numeric(x, y);
        } else if (xn != yn) {
            c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            // Text compares by character code, so uppercase letters come before lowercase ones.
            c = x.compare(y) <=> 0;
        }
        if (c != 0) return c;
        // Steps over the dot. After the last identifier this lands one past the size, which the
        // loop condition and the checks above treat as finished.
        i = ie + 1;
        j = je + 1;
    }
    return std::strong_ordering::equal;
}

// A release (no pre-release) is above every pre-release of its numbers.
std::strong_ordering compare_pre(const Identifiers& a, const Identifiers& b) {
    // With an empty side the booleans decide, and true ranks above false: for 1.0.0 against
    // 1.0.0-rc.1 a is empty and b is not, so the result is greater. Two empty sides are equal.
    if (a.empty() || b.empty()) return a.empty() <=> b.empty();
    return compare_identifiers(a.text, b.text);
}

// Parts left off accept any value, so 1.2 matches 1.2.0 and 1.2.9. The pre-release must still be
// equal, which makes 1.2 reject 1.2.0-rc.1. Build metadata plays no part.
bool matches_exact(const Comparator& c, const Version& v) {
    if (v.major != c.major) return false;
    if (c.minor && v.minor != *c.minor) return false;
    if (c.patch && v.patch != *c.patch) return false;
    return v.pre == c.pre;
}

// The first differing part decides. A part left off stands for its whole range, so nothing inside
// that range is greater: >1.2 rejects 1.2.9 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) {
    if (v.major != c.major) return v.major > c.major;
    if (!c.minor) return false;
    if (v.minor != *c.minor) return v.minor > *c.minor;
    if (!c.patch) return false;
    if (v.patch != *c.patch) return v.patch > *c.patch;
    return compare_pre(v.pre, c.pre) > 0;
}

// Mirror image of matches_greater: <1.2 rejects 1.2.0, which lies within 1.2, and accepts 1.1.9.
bool matches_less(const Comparator& c, const Version& v) {
    if (v.major != c.major) return v.major < c.major;
    if (!c.minor) return false;
    if (v.minor != *c.minor) return v.minor < *c.minor;
    if (!c.patch) return false;
    if (v.patch != *c.patch) return v.patch < *c.patch;
    return compare_pre(v.pre, c.pre) < 0;
}

// Lets only the patch grow when a minor is given: ~1.2.3 accepts 1.2.9 but not 1.3.0, and ~1
// accepts every 1.x release.
bool matches_tilde(const Comparator& c, const Version& v) {
    if (v.major != c.major) return false;
    if (c.minor && v.minor != *c.minor) return false;
    if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
    // Reached when the patch is equal or left off. Without a patch c.pre is empty, so a
    // pre-release ranks below it and is rejected.
    return compare_pre(v.pre, c.pre) >= 0;
}

// Keeps the leftmost nonzero part fixed and lets those after it grow. ^1.2.3 accepts 1.9.0 but not
// 2.0.0, ^0.2.3 accepts 0.2.9 but not 0.3.0, and ^0.0.3 accepts no other release than 0.0.3.
bool matches_caret(const Comparator& c, const Version& v) {
    if (v.major != c.major) return false;
    if (!c.minor) return true;
    const std::uint64_t minor = *c.minor;
    // With a major of 0 the minor is the fixed part, so ^0.2 takes just 0.2.x while ^1.2 takes 1.2
    // and later minors.
    if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
    const std::uint64_t patch = *c.patch;
    if (c.major > 0) {
        if (v.minor != minor) return v.minor > minor;
        if (v.patch != patch) return v.patch > patch;
    } else if (minor > 0) {
        if (v.minor != minor) return false;
        if (v.patch != patch) return v.patch > patch;
    } else if (v.minor != minor || v.patch != patch) {
        return false;
    }
    // All three numbers are equal here, since each difference has returned above; only the
    // pre-release is left to decide.
    return compare_pre(v.pre, c.pre) >= 0;
}

bool matches_comparator(const Comparator& c, const Version& v) {
    switch (c.op) {
    case Op::Exact:
    case Op::Wildcard: return matches_exact(c, v);
    case Op::Greater: return matches_greater(c, v);
    // Both halves are needed when parts are left off: >=1.2 gets 1.2.5 from matches_exact and
    // 1.3.0 from matches_greater.
    case Op::GreaterEq: return matches_exact(c, v) || matches_greater(c, v);
    case Op::Less: return matches_less(c, v);
    case Op::LessEq: return matches_exact(c, v) || matches_less(c, v);
    case Op::Tilde: return matches_tilde(c, v);
    case Op::Caret: return matches_caret(c, v);
    }
    return false;
}

bool is_wildcard_char(char c) { return c == '*' || c == 'x' || c == 'X'; }

void skip_blanks(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
}

// One comparator from `pos` up to the next "," or the end.
std::expected<Comparator, std::string> read_comparator(std::string_view text, std::size_t& pos) {
    skip_blanks(text, pos);
    Comparator c;
    bool explicit_op = true;
    const std::string_view rest = text.substr(pos);
    // The two-character operators must be tried first. Otherwise ">=1" would be read as ">" and
    // then fail on the "=" where a number is expected.
    if (rest.starts_with(">=")) {
        c.op = Op::GreaterEq;
        pos += 2;
    } else if (rest.starts_with("<=")) {
        c.op = Op::LessEq;
        pos += 2;
    } else if (!rest.empty() && rest[0] == '=') {
        c.op = Op::Exact;
        ++pos;
    } else if (!rest.empty() && rest[0] == '>') {
        c.op = Op::Greater;
        ++pos;
    } else if (!rest.empty() && rest[0] == '<') {
        c.op = Op::Less;
        ++pos;
    } else if (!rest.empty() && rest[0] == '~') {
        c.op = Op::Tilde;
        ++pos;
    } else if (!rest.empty() && rest[0] == '^') {
        c.op = Op::Caret;
        ++pos;
    } else {
        // No branch sets c.op here, so it keeps the value a new Comparator starts with, unless a
        // wildcard changes it below.
        explicit_op = false;
    }
    skip_blanks(text, pos);
    // parse_requirement deals with a wildcard at the start of the text, so this catches one after
    // an operator or a comma, as in ">=*" or "1, *".
    if (pos < text.size() && is_wildcard_char(text[pos])) {
        return Fault("a wildcard major version cannot be combined with other comparators");
    }
    auto major = read_number(text, pos, "major version number");
    if (!major) return Fault(std::move(major).error());
    c.major = *major;

    // MINOR and PATCH: a number, a wildcard, or left off. After a wildcard
    // only wildcards may follow.
    bool wildcard = false;
    // Pointers to the two optional fields let one loop fill both; names runs in step with them for
    // the fault texts.
    std::optional<std::uint64_t>* parts[] = {&c.minor, &c.patch};
    const std::string_view names[] = {"minor version number", "patch version number"};
    for (std::size_t k = 0; k < 2; ++k) {
        // No dot means the remaining parts were left off, and their fields stay empty.
        if (pos >= text.size() || text[pos] != '.') break;
        ++pos;
        if (pos < text.size() && is_wildcard_char(text[pos])) {
            wildcard = true;
            ++pos;
            // The field stays empty, just as if the part were missing. The loop goes on so that
            // "1.*.*" is accepted and "1.*.3" is refused.
            continue;
        }
        if (wildcard) return Fault("unexpected number after a wildcard");
        auto n = read_number(text, pos, names[k]);
        if (!n) return Fault(std::move(n).error());
        *parts[k] = *n;
    }
    // An explicit operator wins over the wildcard: "1.*" becomes Op::Wildcard, while ">=1.*" stays
    // Op::GreaterEq and acts like ">=1".
    if (wildcard && !explicit_op) c.op = Op::Wildcard;

    if (pos < text.size() && text[pos] == '-') {
        // Checking the patch is enough, because a patch number after a wildcard or missing minor
        // can't have got this far.
        if (!c.patch) return Fault("a pre-release needs a full MAJOR.MINOR.PATCH version");
        ++pos;
        auto pre = read_identifiers(text, pos, true);
        if (!pre) return Fault(std::move(pre).error());
        c.pre = std::move(*pre);
    }
    if (pos < text.size() && text[pos] == '+') {
        if (!c.patch) return Fault("build metadata needs a full MAJOR.MINOR.PATCH version");
        ++pos;
        // Build metadata is checked for form and then dropped, as it has no influence on matching.
        auto build = read_identifiers(text, pos, false);
        if (!build) return Fault(std::move(build).error());
    }
    skip_blanks(text, pos);
    // On success pos is at the end or on a comma, which parse_requirement relies on. Comparators
    // separated by blanks alone, as in ">=1.2 <2", fail here on the "<".
    if (pos < text.size() && text[pos] != ',') {
        return Fault(fmt::format("unexpected character {:?} after version", text[pos]));
    }
    return c;
}

} // namespace

// Stricter than a comparator: all three numbers are required, and blanks, operators and wildcards
// are refused.
std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty()) return Fault("empty string, expected a semver version");
    std::size_t pos = 0;
    Version v;
    auto major = read_number(text, pos, "major version number");
    if (!major) return Fault(std::move(major).error());
    v.major = *major;
    std::uint64_t* parts[] = {&v.minor, &v.patch};
    const std::string_view names[] = {"minor version number", "patch version number"};
    for (std::size_t k = 0; k < 2; ++k) {
        // For "1.2" the second pass finds the end of input and the fault names the patch version
        // number.
        if (pos >= text.size() || text[pos] != '.') {
            return Fault(fmt::format("unexpected {} while parsing {}",
                                     pos >= text.size() ? std::string("end of input")
                                                        : fmt::format("character {:?}", text[pos]),
                                     names[k]));
        }
        ++pos;
        auto n = read_number(text, pos, names[k]);
        if (!n) return Fault(std::move(n).error());
        *parts[k] = *n;
    }
    // The pre-release must be read before the build metadata. "1.0.0-rc.1+build-5" gives "rc.1",
    // which stops at the "+", and then "build-5", whose hyphen is an ordinary identifier
    // character.
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
        auto pre = read_identifiers(text, pos, true);
        if (!pre) return Fault(std::move(pre).error());
        v.pre = std::move(*pre);
    }
    if (pos < text.size() && text[pos] == '+') {
        ++pos;
        auto build = read_identifiers(text, pos, false);
        if (!build) return Fault(std::move(build).error());
        v.build = std::move(*build);
    }
    // Without this check trailing text, even a single blank, would be dropped unnoticed.
    if (pos < text.size()) return Fault(fmt::format("unexpected character {:?} after version", text[pos]));
    return v;
}

// Build metadata is ignored, so 1.0.0+1 and 1.0.0+2 come out equal here; compare_total tells them
// apart.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    return compare_pre(a.pre, b.pre);
}

std::strong_ordering compare_total(const Version& a, const Version& b) {
    if (auto c = compare_precedence(a, b); c != 0) return c;
    // A version without build metadata comes first, so 1.0.0 is below 1.0.0+1. If both lack it,
    // the comparison below sees two empty lists and returns equal.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_identifiers(a.build.text, b.build.text);
}

// Comparators are joined by "and". An empty list, which stands for "*", accepts every release but
// no pre-release, since the search at the end finds nothing.
bool VersionReq::matches(const Version& version) const {
    for (const auto& c : comparators) {
        if (!matches_comparator(c, version)) return false;
    }
    if (version.pre.empty()) return true;
    // A pre-release is only wanted by a requirement that names one of the
    // same release.
    return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
        // An empty minor or patch never equals a number, so only a full version counts.
        // ">=1.2.3-alpha" accepts 1.2.3-beta but not 1.2.4-beta, although the latter passes the
        // comparator itself.
        return c.major == version.major && c.minor == version.minor && c.patch == version.patch && !c.pre.empty();
    });
}

std::expected<VersionReq, std::string> parse_requirement(std::string_view text) {
    std::size_t pos = 0;
    skip_blanks(text, pos);
    if (pos < text.size() && is_wildcard_char(text[pos])) {
        std::size_t after = pos + 1;
        skip_blanks(text, after);
        // A lone wildcard becomes a requirement with no comparators; blanks around it are allowed.
        if (after == text.size()) return VersionReq{};
        return Fault("a wildcard cannot be combined with other comparators");
    }
    if (pos == text.size()) return Fault("empty string, expected a version requirement");
    VersionReq req;
    while (true) {
        // Tested before reading, so exactly kMaxComparators are accepted and the fault comes only
        // when another one would follow.
        if (req.comparators.size() == kMaxComparators) {
            return Fault(fmt::format("more than {} comparators", kMaxComparators));
        }
        auto c = read_comparator(text, pos);
        if (!c) return Fault(std::move(c).error());
        req.comparators.push_back(std::move(*c));
        // read_comparator stops only at the end or on a comma, so the character skipped next is
        // certain to be one. After a trailing comma, as in "1.2,", the loop runs again and fails
        // for want of a major version.
        if (pos == text.size()) break;
        ++pos; // the ","
    }
    return req;
}

} // namespace tovalo::db_utils::migration_system::semver
