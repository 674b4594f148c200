/*
 * Counts the added and removed lines of a change from diff text. The line bodies are tried first;
 * only when they give nothing does an added or deleted file fall back to summing the ranges in its
 * hunk headers. Sums saturate at the 32-bit maximum instead of wrapping, and unreadable numbers
 * are reported as none, so malformed diff text lowers a count rather than failing.
 */
#include "chat/presentation/timeline/patches/patch_blocks/statistics.hpp"

#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <limits>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Compares against the room left, because adding first could wrap. With counter at kMax - 5 and
// amount 10, 10 exceeds the 5 left and the counter becomes kMax.
void add_saturating(std::uint32_t& counter, std::uint32_t amount) {
    counter = amount > kMax - counter ? kMax : counter + amount;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decimal digits after at most one "+"; none for anything else or past the 32-bit range.
std::optional<std::uint32_t> range_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit arithmetic cannot overflow however long the digits run.
        if (value > kMax) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

ChangeStats count_change_stats(std::string_view diff) {
    ChangeStats stats;
    for (std::string_view line : utils::text::split_lines(diff)) {
        if (line.empty()) continue;
        // Must come before the single-character tests, which would otherwise count the two file
        // header lines as one added and one removed line.
        if (line.size() >= 3 && (line.starts_with("+++") || line.starts_with("---"))) continue;
        if (line.front() == '+') add_saturating(stats.added, 1);
        else if (line.front() == '-') add_saturating(stats.removed, 1);
    }
    return stats;
}

// For "@@ -1,7 +0,0 @@" and '-', the word after the marker is "1,7", giving 7; for '+' it is
// "0,0", whose start of 0 gives 0. "@@ -3 +4 @@" has no comma, so either side gives 1.
std::optional<std::uint32_t> hunk_range_count(std::string_view line, char marker) {
    const std::string_view trimmed = utils::text::trim(line);
    if (!trimmed.starts_with("@@ ")) return std::nullopt;
    const auto at = trimmed.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = trimmed.substr(at + 1);
    std::size_t begin = 0;
    while (begin < rest.size() && is_space(rest[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    std::string_view word = rest.substr(begin, end - begin);
    while (word.ends_with("@@")) word.remove_suffix(2);

    const auto comma = word.find(',');
    // Without a comma the position is npos, and substr then takes the whole word as the start.
    const auto start = range_number(word.substr(0, comma));
    if (!start) return std::nullopt;
    std::uint32_t count = 1;
    if (comma != std::string_view::npos) {
        const std::string_view after = word.substr(comma + 1);
        count = range_number(after.substr(0, after.find(','))).value_or(1);
    }
    return *start == 0 ? 0 : count;
}

ChangeStats count_file_change_stats(const contracts::ChatFileChange& change) {
    const ChangeStats counted = count_change_stats(change.diff);
    if (counted.added != 0 || counted.removed != 0) return counted;
    using Type = contracts::ChatFileChangeKind::Type;
    // An update's hunk ranges also span unchanged context lines, so they cannot stand in for added
    // or removed counts.
    if (change.kind.type == Type::Update) return {};
    const char marker = change.kind.type == Type::Add ? '+' : '-';
    std::uint32_t total = 0;
    for (std::string_view line : utils::text::split_lines(change.diff)) {
        // Lines that are no hunk header give none and add nothing. An added file with just "@@
        // -0,0 +1,12 @@" ends with 12 added and 0 removed.
        if (const auto count = hunk_range_count(line, marker)) add_saturating(total, *count);
    }
    ChangeStats stats;
    (change.kind.type == Type::Add ? stats.added : stats.removed) = total;
    return stats;
}

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
