// Trace export. initialize_tracing starts the exporter when an OTLP endpoint
// is configured and returns the guard that flushes and stops it when dropped
// at the end of the run. Export itself is not built yet: the guard is empty.
#pragma once

namespace tovalo::runtime {

class TracingGuard {
public:
    TracingGuard() = default;
    TracingGuard(TracingGuard&&) noexcept = default;
    TracingGuard& operator=(TracingGuard&&) noexcept = default;
    TracingGuard(const TracingGuard&) = delete;
    TracingGuard& operator=(const TracingGuard&) = delete;
    ~TracingGuard();
};

TracingGuard initialize_tracing();

} // namespace tovalo::runtime
