/*
 * Decides whether a command's aggregated output is whole, by looking for a marker that stands near
 * the middle of the text and, failing that, by comparing sizes with what was streamed. The parser
 * checks a single position, and detect calls it at each possible marker start and keeps the most
 * central hit. Sums and products saturate, so a huge number printed by a command cannot wrap round
 * into a small, plausible size.
 */
#include "agents/codex/turns/timeline/live_timeline/output/truncation.hpp"

#include "platform/log/log.hpp"

#include <limits>

namespace tovalo::agents::codex::turns::timeline::live_timeline::output::truncation {

namespace {

constexpr std::string_view kOmittedMarkerStart = "\n... ";
constexpr std::string_view kOmittedMarkerEnd = " bytes omitted ...\n";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t truncation_saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Dividing first avoids the overflow being tested for; the check for a == 0 keeps that division
// valid.
std::uint64_t truncation_saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > kU64Max / a ? kU64Max : a * b;
}

std::uint64_t truncation_distance(const OmittedMiddle& m) { return m.head > m.tail ? m.head - m.tail : m.tail - m.head; }

} // namespace

// Needs at <= text.size(), because substr throws beyond it. For "ab\n... 12 bytes omitted ...\ncd"
// and at = 2 the result is head 2, tail 2, omitted 12.
std::optional<OmittedMiddle> omitted_middle_original_bytes(std::string_view text, std::size_t at) {
    if (text.substr(at, kOmittedMarkerStart.size()) != kOmittedMarkerStart) return std::nullopt;
    std::size_t pos = at + kOmittedMarkerStart.size();
    std::uint64_t omitted = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
        if (omitted > (kU64Max - digit) / 10) return std::nullopt;  // beyond u64: not a marker
        omitted = omitted * 10 + digit;
        ++pos;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (text.substr(pos, kOmittedMarkerEnd.size()) != kOmittedMarkerEnd) return std::nullopt;
    const std::size_t end = pos + kOmittedMarkerEnd.size();
    return OmittedMiddle{.head = at, .tail = text.size() - end, .omitted = omitted};
}

// Command output may itself contain text shaped like a marker, so position decides: a real cut
// leaves head and tail of nearly equal length.
AggregateTruncation AggregateTruncation::detect(std::string_view aggregated,
                                                std::optional<std::pair<std::uint64_t, std::uint64_t>> streamed) {
    std::optional<OmittedMiddle> best;
    // The search resumes one byte on, not after the match, so a rejected candidate cannot hide a
    // later one.
    for (std::size_t at = aggregated.find(kOmittedMarkerStart); at != std::string_view::npos;
         at = aggregated.find(kOmittedMarkerStart, at + 1)) {
        auto marker = omitted_middle_original_bytes(aggregated, at);
        if (!marker) continue;
        // The allowed imbalance is 1/64 of the kept bytes plus 16. With 6400 kept bytes it is 116,
        // so 3250/3150 passes (distance 100) and 3300/3100 does not (200).
        const auto bound = truncation_saturating_add(marker->head, marker->tail) / 64 + 16;
        if (truncation_distance(*marker) > bound) continue;
        if (!best || truncation_distance(*marker) < truncation_distance(*best)) best = marker;
    }
    if (best) {
        // Head 1000, omitted 5000 and tail 1000 give a full count of 7000; the marker's own bytes
        // are not counted.
        return {.kind = Kind::OmittedMiddle,
                .full_byte_count = truncation_saturating_add(truncation_saturating_add(best->head, best->omitted),
                                                             best->tail)};
    }
    if (streamed) {
        const auto [bytes, deltas] = *streamed;
        // Each delta may account for 8 bytes of difference. An aggregate of 1000 bytes after 10
        // deltas tolerates 1080 streamed bytes; 1081 is reported as a loss, with full_byte_count
        // left at 0.
        const auto allowed = truncation_saturating_add(aggregated.size(), truncation_saturating_mul(8, deltas));
        if (bytes > allowed) {
            LOG_WARN("app::agents::codex::turns::timeline::live_timeline::output::truncation",
                     "Codex aggregatedOutput retains {} of {} streamed bytes without a recognized truncation marker",
                     aggregated.size(), bytes);
            return {.kind = Kind::UnexplainedLoss};
        }
    }
    return {.kind = Kind::Intact};
}

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::output::truncation
