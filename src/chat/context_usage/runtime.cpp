/*
 * Reduces a snapshot to its headline numbers, bringing the unsigned token counts into the signed
 * fields of the runtime record.
 */
#include "chat/context_usage/runtime.hpp"

#include "utils/dates/formatting.hpp"

#include <algorithm>
#include <limits>

namespace tovalo::chat::context_usage::runtime {

namespace {

std::int64_t clamp_signed(std::uint64_t tokens) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Without the limit, a count above the signed maximum would turn negative in the cast. The
    // percentage uses the limited values too, so two counts beyond that maximum give 100.
    return static_cast<std::int64_t>(std::min(tokens, kMax));
}

} // namespace

contracts::ChatRuntime context_runtime(const ChatContextUsage& usage) {
    contracts::ChatRuntime out;
    const std::int64_t used = clamp_signed(usage.used_tokens);
    const std::int64_t window = clamp_signed(usage.window_tokens);
    out.context_used_tokens = used;
    out.context_window_tokens = window;
    // The quotient first, then the factor: 1 of 3 is 33.33333333333333.
    if (window != 0) out.context_percent_used = static_cast<double>(used) / static_cast<double>(window) * 100.0;
    out.context_updated_at = utils::dates::format_rfc3339_millis(usage.measured_at);
    return out;
}

} // namespace tovalo::chat::context_usage::runtime
