// A finished span as the export sees it.
#pragma once

#include "runtime/tracing.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tovalo::runtime::trace_export {

struct EventRecord {
    std::uint64_t time_unix_nano = 0;
    std::string name;
    TraceFields attributes;
};

struct SpanRecord {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    // All zeros for a root span.
    std::array<std::uint8_t, 8> parent_span_id{};
    // W3C tracestate, empty when none.
    std::string trace_state;
    std::string name;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
    TraceFields attributes;
    std::vector<EventRecord> events;
};

} // namespace tovalo::runtime::trace_export
