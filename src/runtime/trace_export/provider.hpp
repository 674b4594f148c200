// The trace provider: without a processor (spans are discarded) or with one
// batching processor in front of an exporter.
#pragma once

#include "error/app_error.hpp"
#include "runtime/trace_export/exporter.hpp"
#include "runtime/trace_export/span_record.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tovalo::runtime::trace_export {

// OpenTelemetry's standard defaults for a batching processor.
struct BatchSettings {
    std::size_t max_queue_size = 2048;
    std::chrono::milliseconds schedule_delay{5000};
    std::size_t max_export_batch_size = 512;
};

// Queues finished spans and exports them from a thread of its own, in
// batches, whenever a batch is full or the schedule delay has passed. A span
// that finds the queue full is dropped.
class BatchSpanProcessor {
public:
    BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSettings settings = {});
    ~BatchSpanProcessor();
    BatchSpanProcessor(const BatchSpanProcessor&) = delete;
    BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

    void on_end(SpanRecord span);
    // Ends the thread after it has exported what is queued. The whole flush
    // is bounded by one export time-out from now: once an export fails the
    // rest is dropped. Returns the first failure of the flush. Later calls
    // do nothing and succeed.
    Result<void> shutdown();

private:
    void run();
    // Takes up to one batch off the queue; the lock is held.
    std::vector<SpanRecord> take_batch();

    std::unique_ptr<SpanExporter> exporter_;
    BatchSettings settings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SpanRecord> queue_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point flush_deadline_;
    std::optional<AppError> flush_error_;
    std::thread worker_;
};

class TracerProvider {
public:
    // Discards every span.
    TracerProvider() = default;
    explicit TracerProvider(std::unique_ptr<BatchSpanProcessor> processor) : processor_(std::move(processor)) {}

    bool exports() const { return processor_ != nullptr; }
    void on_end(SpanRecord span);
    Result<void> shutdown();

private:
    std::unique_ptr<BatchSpanProcessor> processor_;
};

} // namespace tovalo::runtime::trace_export
