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
// a span records nothing.
#pragma once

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

    // Shuts the provider down once: the batching processor ends and exports
    // the spans still queued, each export bounded by the export time-out. A
    // failure is printed to standard error as "failed to flush OpenTelemetry
    // traces during shutdown: {}".
    void shutdown();

private:
    std::shared_ptr<trace_export::TracerProvider> provider_;
};

// Never fails: every problem is one line on standard error, and the program
// runs without export.
TracingGuard initialize_tracing();

} // namespace tovalo::runtime
