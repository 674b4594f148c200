// Trace export and the program's span interface.
//
// `initialize_tracing` runs once at start, after the logger: when an OTLP
// endpoint is configured through the standard OTLP environment variables it
// starts an exporter (gRPC or HTTP with protobuf) behind a batching
// processor, and installs the process-wide receiver of spans. The returned
// guard shuts the export down when dropped, flushing what is still queued.
// Log records never enter the trace.
//
// Spans: `Span::open(name, fields)` starts one, `record_event` adds an event
// inside it, `end` (or the destructor) ends it. Without an installed receiver
// a span records nothing. A span opened for a caller in another process can
// join the caller's trace (`set_remote_parent`), and its own context is read
// back (`context`) to hand on to that caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovalo::runtime {

namespace trace_export {
class TracerProvider;
}

// The scope name of every exported span.
inline constexpr std::string_view kTracerName = "tovalo-desktop";

// A span's place in a trace as W3C Trace Context carries it. Valid when
// neither id is all zeros.
struct SpanContext {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::uint8_t flags = 0; // bit 0: sampled
    bool operator==(const SpanContext&) const = default;
};

inline constexpr std::uint8_t kTraceFlagSampled = 0x01;

using TraceValue = std::variant<std::string, std::int64_t, double, bool>;
using TraceFields = std::vector<std::pair<std::string, TraceValue>>;

class Span {
public:
    // Starts a span now. Inert (recording nothing) when no receiver is installed.
    static Span open(std::string_view name, TraceFields fields = {});

    Span() = default;
    Span(Span&&) noexcept;
    Span& operator=(Span&&) noexcept;
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    // Ends the span when it is still open.
    ~Span();

    bool is_recording() const { return state_ != nullptr; }
    // An event at this moment inside the span.
    void record_event(std::string_view name, TraceFields fields = {});
    // Makes `parent`, a span of another process, this span's parent: the
    // span joins the parent's trace, carries `trace_state` on, is exported
    // with the parent's span id and is sampled as the parent is (an unsampled
    // span keeps its context but is not exported). False, and nothing kept,
    // on an inert span or for an invalid parent.
    bool set_remote_parent(const SpanContext& parent, std::string trace_state);
    // Its own context: its trace id and span id, sampled unless a remote
    // parent said otherwise. All zeros (invalid) on an inert span.
    SpanContext context() const;
    // The trace state it carries: a remote parent's, else empty.
    std::string trace_state() const;
    // Ends the span and hands it to the receiver; later calls do nothing.
    void end();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class TracingGuard {
public:
    TracingGuard() = default;
    explicit TracingGuard(std::shared_ptr<trace_export::TracerProvider> provider);
    TracingGuard(TracingGuard&&) noexcept;
    TracingGuard& operator=(TracingGuard&&) noexcept;
    TracingGuard(const TracingGuard&) = delete;
    TracingGuard& operator=(const TracingGuard&) = delete;
    // Shuts the provider down (see shutdown).
    ~TracingGuard();

    // Shuts the provider down once: spans opened afterwards are inert, the
    // batching processor ends and exports the spans still queued, each export
    // bounded by the export time-out. A failure is printed to standard error
    // as "failed to flush OpenTelemetry traces during shutdown: {}".
    void shutdown();

private:
    std::shared_ptr<trace_export::TracerProvider> provider_;
};

// Never fails: every problem is one line on standard error, and the program
// runs without export.
TracingGuard initialize_tracing();

} // namespace tovalo::runtime
