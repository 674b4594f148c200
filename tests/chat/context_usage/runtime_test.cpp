/*
 * Checks how a context snapshot is turned into the runtime fields sent to the page: token counts,
 * percentage and time stamp. The snapshots are built in memory, and the edge values are a zero
 * window, counts beyond the signed range and times outside the calendar's reach.
 */
#include "chat/context_usage/runtime.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovalo::chat::context_usage::runtime {
namespace {

// The threshold of 10 and the single row of 1 token differ from the counts under test, so a
// percentage taken from them would show up.
ChatContextUsage usage(std::uint64_t used, std::uint64_t window, std::int64_t measured_at = 0) {
    ChatContextUsage out;
    out.used_tokens = used;
    out.window_tokens = window;
    out.auto_compact_tokens = 10;
    out.rows = {{"r", 1, ChatContextUsageKind::Used}};
    out.measured_at = measured_at;
    return out;
}

TEST(ContextRuntime, PercentagesAreTheQuotientTimesAHundredUncapped) {
    struct Case {
        std::uint64_t used, window;
        std::optional<double> percent;
    } cases[] = {
        {45, 200, 22.5}, {1, 3, 33.33333333333333}, {150, 100, 150.0}, {7, 0, std::nullopt}, {0, 0, std::nullopt},
    };
    // The comparison is exact, so the order of the arithmetic matters: 1 / 3 * 100 ends in ...33,
    // while 100 / 3 would round to another double. 150 of 100 stays 150. A window of 0 gives no
    // percentage, but both token counts are still set.
    for (const auto& c : cases) {
        const auto fields = context_runtime(usage(c.used, c.window));
        EXPECT_EQ(fields.context_percent_used, c.percent) << c.used << "/" << c.window;
        EXPECT_EQ(fields.context_used_tokens, static_cast<std::int64_t>(c.used));
        EXPECT_EQ(fields.context_window_tokens, static_cast<std::int64_t>(c.window));
    }
}

TEST(ContextRuntime, OnlyTheContextFieldsAreSet) {
    // Counts above the signed maximum are held at that maximum instead of turning negative. One
    // millisecond before the epoch must give a 1969 date.
    const auto fields = context_runtime(usage(UINT64_MAX, UINT64_MAX, -1));
    EXPECT_EQ(fields.context_used_tokens, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(fields.context_window_tokens, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(fields.context_percent_used, 100.0);
    EXPECT_EQ(fields.context_updated_at, "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(fields.sandbox_policy, std::nullopt);
    EXPECT_EQ(fields.approval_policy, std::nullopt);
    EXPECT_EQ(fields.branch, std::nullopt);
    EXPECT_EQ(fields.reasoning_output_tokens, std::nullopt);
    EXPECT_EQ(fields.usage_limits, std::nullopt);
    EXPECT_EQ(context_runtime(usage(1, 2, 0)).context_updated_at, "1970-01-01T00:00:00.000Z");
    // A time too large for a date leaves the field unset.
    EXPECT_EQ(context_runtime(usage(1, 2, std::numeric_limits<std::int64_t>::max())).context_updated_at, std::nullopt);
}

} // namespace
} // namespace tovalo::chat::context_usage::runtime
