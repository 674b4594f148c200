// Recognising an aggregate whose middle the app-server cut out.
#include "agents/codex/turns/timeline/live_timeline/output/truncation.hpp"

#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::agents::codex::turns::timeline::live_timeline::output::truncation {
namespace {

using Kind = AggregateTruncation::Kind;

// Checks how a text whose middle was replaced by a byte-count marker is told from an intact one,
// and how its original size is recovered. A marker counts when the bytes before and after it are
// nearly equal in number; the original size is then head plus omitted plus tail, without the
// marker itself. Where no marker qualifies, the streamed counts, if given, decide between intact
// and an unexplained loss, and the loss is also logged. The helper builds markers of 24 bytes plus
// the digits of the count, a length the expected sizes below rely on.
std::string omitted_marker(const std::string& count) { return "\n... " + count + " bytes omitted ...\n"; }

TEST(AggregateTruncationDetect, MarkersAndStreamCounts) {
    struct Case {
        const char* name;
        std::string text;
        // Bytes streamed and the number of deltas they came in; nullopt leaves only the text to
        // judge by.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> streamed;
        AggregateTruncation expected;
    };
    // The allowed imbalance is a 64th of the length, rounded down, plus 16. Sides of 100 and 119
    // differ by 19, and 3 + 16 = 19 still passes; 120 makes it 20 and the marker is ignored. The
    // sum of head, omitted and tail stops at the u64 maximum instead of wrapping, while a count
    // that does not fit u64 is no marker at all.
    const Case cases[] = {
        {"one byte each side", "h" + omitted_marker("10") + "t", std::nullopt, {Kind::OmittedMiddle, 12}},
        {"unbalanced", "h" + omitted_marker("10") + std::string(100, 't'), std::nullopt, {Kind::Intact, 0}},
        {"unbalanced with a stream is judged by counts", "h" + omitted_marker("10") + std::string(100, 't'),
         std::pair<std::uint64_t, std::uint64_t>{2000, 1}, {Kind::UnexplainedLoss, 0}},
        {"no digits", "a\n...  bytes omitted ...\nb", std::nullopt, {Kind::Intact, 0}},
        {"beyond u64", "h" + omitted_marker("18446744073709551616") + "t", std::nullopt, {Kind::Intact, 0}},
        {"u64 max saturates", "h" + omitted_marker("18446744073709551615") + "t", std::nullopt,
         {Kind::OmittedMiddle, UINT64_MAX}},
        {"wrong tail words", "h\n... 10 bytes dropped ...\nt", std::nullopt, {Kind::Intact, 0}},
        {"balanced within a 64th plus 16", std::string(100, 'h') + omitted_marker("5") + std::string(119, 't'),
         std::nullopt, {Kind::OmittedMiddle, 224}},
        {"just outside the bound", std::string(100, 'h') + omitted_marker("5") + std::string(120, 't'), std::nullopt,
         {Kind::Intact, 0}},
        {"1000 in 10 deltas against 990", std::string(990, 'x'), std::pair<std::uint64_t, std::uint64_t>{1000, 10},
         {Kind::Intact, 0}},
        {"1000 in 10 deltas against 900", std::string(900, 'x'), std::pair<std::uint64_t, std::uint64_t>{1000, 10},
         {Kind::UnexplainedLoss, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(AggregateTruncation::detect(c.text, c.streamed), c.expected) << c.name;
}

TEST(AggregateTruncationDetect, TheBetterBalancedMarkerDecidesAndATieKeepsTheFirst) {
    // Sides of 2000 bytes around two markers of 29 and 28 bytes with 10 bytes
    // between them: the first is off by 38, the second by 39, both within 79.
    const std::string m1 = omitted_marker("10000");
    const std::string m2 = omitted_marker("2000");
    const std::string text = std::string(2000, 'a') + m1 + std::string(10, 'b') + m2 + std::string(2000, 'c');
    EXPECT_EQ(AggregateTruncation::detect(text, std::nullopt),
              (AggregateTruncation{Kind::OmittedMiddle, 2000 + 10000 + (10 + m2.size() + 2000)}));
    // With the markers swapped the second is the better one, 38 off against 39, so position alone
    // does not decide.
    const std::string swapped = std::string(2000, 'a') + m2 + std::string(10, 'b') + m1 + std::string(2000, 'c');
    EXPECT_EQ(AggregateTruncation::detect(swapped, std::nullopt),
              (AggregateTruncation{Kind::OmittedMiddle, (2000 + m2.size() + 10) + 10000 + 2000}));

    // Equal distances: the first wins.
    const std::string m = omitted_marker("50");
    // The marker has 26 bytes, so the sides are 2000 and 2031 for one and 2031 and 2000 for the
    // other, both 31 off.
    const std::string tie = std::string(2000, 'a') + m + std::string(5, 'b') + m + std::string(2000, 'c');
    EXPECT_EQ(AggregateTruncation::detect(tie, std::nullopt),
              (AggregateTruncation{Kind::OmittedMiddle, 2000 + 50 + (5 + m.size() + 2000)}));
}

TEST(AggregateTruncationDetect, AnUnexplainedLossIsWarnedWithBothCounts) {
    // Capture has to run before detect, which writes the warning during the call.
    platform::log::capture_start();
    EXPECT_EQ(AggregateTruncation::detect(std::string(900, 'x'), std::pair<std::uint64_t, std::uint64_t>{1000, 10}).kind,
              Kind::UnexplainedLoss);
    const auto log = platform::log::capture_take();
    EXPECT_NE(log.find("Codex aggregatedOutput retains 900 of 1000 streamed bytes without a recognized truncation marker"),
              std::string::npos)
        << log;
}

TEST(OmittedMiddleMarker, ParsesOneOccurrence) {
    const std::string text = "ab" + omitted_marker("12") + "cde";
    // The offset must be the marker's leading newline, here right after "ab". One byte earlier, at
    // the "b", nothing is parsed.
    const auto parsed = omitted_middle_original_bytes(text, 2);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->head, 2u);
    EXPECT_EQ(parsed->tail, 3u);
    EXPECT_EQ(parsed->omitted, 12u);
    EXPECT_FALSE(omitted_middle_original_bytes(text, 1));
}

} // namespace
} // namespace tovalo::agents::codex::turns::timeline::live_timeline::output::truncation
