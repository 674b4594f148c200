/*
 * Queues finished spans and exports them in batches on a worker thread, so ending a span does not
 * wait for the network. The mutex guards the queue and the stop state shared by on_end, run and
 * shutdown. Shutdown lets the worker flush what is queued, joins it and reports a flush failure.
 */
#include "runtime/trace_export/provider.hpp"

#include <fmt/format.h>

namespace tovalo::runtime::trace_export {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSettings settings)
    : exporter_(std::move(exporter)), settings_(settings) {
    worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)shutdown(); }

void BatchSpanProcessor::on_end(SpanRecord span) {
    std::lock_guard lock(mutex_);
    // A full queue drops the new span and keeps the older ones.
    if (stopping_ || queue_.size() >= settings_.max_queue_size) return;
    queue_.push_back(std::move(span));
    // Smaller queues wait for the schedule delay.
    if (queue_.size() >= settings_.max_export_batch_size) wake_.notify_one();
}

std::vector<SpanRecord> BatchSpanProcessor::take_batch() {
    std::vector<SpanRecord> batch;
    const std::size_t n = std::min(queue_.size(), settings_.max_export_batch_size);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return batch;
}

void BatchSpanProcessor::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, settings_.schedule_delay,
                       [&] { return stopping_ || queue_.size() >= settings_.max_export_batch_size; });
        if (stopping_) break;
        while (!queue_.empty()) {
            auto batch = take_batch();
            // Released during the export so that on_end can go on queueing.
            lock.unlock();
            // Failures of a scheduled export drop that batch; the next one tries again.
            (void)exporter_->export_batch(batch, std::chrono::steady_clock::now() + exporter_->timeout());
            lock.lock();
            if (stopping_) break;
        }
    }
    // The final flush: everything still queued, within the shutdown's bound.
    while (!queue_.empty()) {
        auto batch = take_batch();
        lock.unlock();
        auto exported = exporter_->export_batch(batch, flush_deadline_);
        lock.lock();
        if (!exported) {
            flush_error_ = std::move(exported.error());
            // Emptying the queue ends the flush at its first failure.
            queue_.clear();
        }
    }
}

Result<void> BatchSpanProcessor::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Later calls, such as the destructor's, succeed at once; joining twice would throw.
        if (stopped_) return {};
        stopped_ = true;
        stopping_ = true;
        // Set under the same lock as stopping_, so the worker sees both together.
        flush_deadline_ = std::chrono::steady_clock::now() + exporter_->timeout();
    }
    wake_.notify_one();
    worker_.join();
    std::lock_guard lock(mutex_);
    if (flush_error_) return Err(*flush_error_);
    return {};
}

void TracerProvider::on_end(SpanRecord span) {
    if (processor_) processor_->on_end(std::move(span));
}

Result<void> TracerProvider::shutdown() {
    if (!processor_) return {};
    return processor_->shutdown();
}

} // namespace tovalo::runtime::trace_export
