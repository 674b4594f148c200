// Semantic Versioning 2.0.0 versions and the version requirements of the
// migration rules ("*", ">=1.2, <2", "^0.3", "~1.4.2", "1.x" ...). Parsing is
// strict: no leading "v", no surrounding blanks in a version, no leading zeros.
// Fault descriptions are plain sentences without the input, which callers quote.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils::migration_system::semver {

// A dot-separated identifier list (pre-release or build metadata), as written.
struct Identifiers {
    std::string text; // empty: none

    bool empty() const { return text.empty(); }
    bool operator==(const Identifiers&) const = default;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    Identifiers pre;
    Identifiers build;

    bool operator==(const Version&) const = default;
};

std::expected<Version, std::string> parse_version(std::string_view text);

// SemVer precedence (a pre-release below its release); build metadata ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);
// Precedence first; versions equal under it are then ordered by their build
// metadata, so that only identical texts compare equal.
std::strong_ordering compare_total(const Version& a, const Version& b);

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
    Op op = Op::Caret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    Identifiers pre;
};

// No comparators: any version without a pre-release.
struct VersionReq {
    std::vector<Comparator> comparators;

    bool matches(const Version& version) const;
};

inline constexpr std::size_t kMaxComparators = 32;

std::expected<VersionReq, std::string> parse_requirement(std::string_view text);

} // namespace tovalo::db_utils::migration_system::semver
