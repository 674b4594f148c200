// The token counts of one Gemini reply, filled from content-generation and
// interaction replies alike.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace tovalo::api_clients::gemini_client {

struct GeminiUsage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> cached_tokens;

    bool operator==(const GeminiUsage&) const = default;
};

// The service reports counts as signed numbers; a negative one is stored as 0.
// Sums of two 32-bit counts are passed in whole, so they never wrap.
constexpr std::uint32_t usage_count(std::int64_t reported) {
    if (reported < 0) return 0;
    if (reported > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(reported);
}

} // namespace tovalo::api_clients::gemini_client
