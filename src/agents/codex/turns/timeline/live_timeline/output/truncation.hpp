// Whether a completed command's "aggregatedOutput" is its whole output: the
// app-server shortens long output by cutting out its middle and leaving a
// marker "\n... N bytes omitted ...\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tovalo::agents::codex::turns::timeline::live_timeline::output::truncation {

// One parsed marker occurrence.
struct OmittedMiddle {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint64_t omitted = 0;
};

// Parses the marker that starts at `at` (its "\n... "); none when it is not one.
std::optional<OmittedMiddle> omitted_middle_original_bytes(std::string_view text, std::size_t at);

struct AggregateTruncation {
    enum class Kind : std::uint8_t { Intact, OmittedMiddle, UnexplainedLoss };
    Kind kind = Kind::Intact;
    std::uint64_t full_byte_count = 0;  // for OmittedMiddle

    // `streamed`: streamed bytes and delta count, when the command streamed.
    static AggregateTruncation detect(std::string_view aggregated,
                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> streamed);

    bool operator==(const AggregateTruncation&) const = default;
};

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::output::truncation
